// The hash table's allocation seam, declared apart for its tests: replacing the allocator is
// how they observe node recycling and exhaustion. The program includes hash.h only.
#pragma once

#include <cstddef>

// Allocates the chain nodes of all tables; null means memory ran out. It is malloc unless
// replaced, and what it returns is released with free. Bucket arrays do not go through it.
extern void *(*hash_node_allocator)(size_t size);
