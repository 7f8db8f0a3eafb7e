// The hash table's allocation seam and its bucket counts, declared apart for its tests:
// replacing the allocator is how they observe node recycling and exhaustion, the counts how
// they see it grow. The program includes hash.h only.
#pragma once

#include <cstddef>

// Allocates the chain nodes of all tables; null means memory ran out. It is malloc unless
// replaced, and what it returns is released with free. Bucket arrays do not go through it.
extern void *(*hash_node_allocator)(size_t size);

struct hash_table;

// The number of buckets, and of buckets whose head holds an entry.
size_t hash_get_n_buckets(struct hash_table const *table);
size_t hash_get_n_buckets_used(struct hash_table const *table);
