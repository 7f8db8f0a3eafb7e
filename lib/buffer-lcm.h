// A buffer size that suits two block sizes.
#pragma once

#include <cstddef>

// The least common multiple of A and B when it is at most LCM_MAX and does not overflow,
// else A; B alone when A is 0, and 8192 when both are 0. Never more than LCM_MAX.
size_t buffer_lcm(size_t a, size_t b, size_t lcm_max);
