// A hash of a NUL-terminated string.
#pragma once

#include <cstddef>

// The string's hash modulo TABLESIZE (which must not be 0); 0 for the empty string.
size_t hash_pjw(char const *string, size_t tablesize);
