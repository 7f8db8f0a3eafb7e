// A set of caller-owned pointers in a chained hash table with a prime number of buckets.
#pragma once

#include <cstddef>

struct hash_tuning {
  // Fraction of used buckets below which a table would shrink; only validated.
  float shrink_threshold;
  // Factor a shrink would apply to the bucket count; only validated.
  float shrink_factor;
  // An insertion that finds more used buckets than this fraction of all grows the table.
  float growth_threshold;
  // Factor applied to the bucket count when growing.
  float growth_factor;
  // True if sizes given to the table are bucket counts, false if they are entry counts.
  bool is_n_buckets;
};
typedef struct hash_tuning Hash_tuning;

typedef struct hash_table Hash_table;

// Maps an entry to a bucket index, which must be below the bucket count.
typedef size_t (*Hash_hasher)(void const *entry, size_t n_buckets);
// True if the two entries are equal; called with the searched entry first.
typedef bool (*Hash_comparator)(void const *searched, void const *stored);
// Releases one entry when the whole table is freed.
typedef void (*Hash_data_freer)(void *entry);

// A new empty table sized for CANDIDATE entries (or buckets, as TUNING says), or null when
// memory ran out, TUNING is invalid or the size is impossible. A null TUNING means the default
// (grow by 1.414 past 80 % used buckets); a null HASHER or COMPARATOR means pointer identity.
// TUNING is kept by pointer and must outlive the table.
Hash_table *hash_initialize(size_t candidate, Hash_tuning const *tuning, Hash_hasher hasher,
                            Hash_comparator comparator, Hash_data_freer data_freer);

// Releases the table, its buckets and nodes, and each entry through the data freer if any.
void hash_free(Hash_table *table);

// The stored entry equal to ENTRY, or null. Aborts if the hasher gives an index out of range.
void *hash_lookup(Hash_table const *table, void const *entry);

// Inserts ENTRY unless an equal one is stored: 1 if inserted; 0 if found, storing the found
// entry through MATCHED_ENT when that is not null; -1 if memory ran out, leaving the table as
// it was. A null ENTRY aborts the process.
[[nodiscard]] int hash_insert_if_absent(Hash_table *table, void const *entry,
                                        void const **matched_ent);

// ENTRY if inserted, the equal stored entry if there was one, null if memory ran out.
void *hash_insert(Hash_table *table, void const *entry);

// The number of entries.
[[nodiscard]] size_t hash_get_n_entries(Hash_table const *table);
