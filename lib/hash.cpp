#include "hash.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

#include "hash-internal.h"

namespace {

struct hash_entry {
  void *data; // null marks an empty bucket head
  struct hash_entry *next;
};

constexpr Hash_tuning default_tuning = {0.0f, 1.0f, 0.8f, 1.414f, false};

// 2^64: SIZE_MAX rounds up to it as a float. Anything at or above it cannot be a size.
constexpr float size_max_as_float = static_cast<float>(SIZE_MAX);

void *default_node_allocator(size_t size) {
  return malloc(size);
}

size_t raw_hasher(void const *data, size_t n) {
  // Pointers are aligned, so their low bits carry little; rotate them away.
  size_t val = std::rotr(reinterpret_cast<uintptr_t>(data), 3);
  return val % n;
}

bool raw_comparator(void const *a, void const *b) {
  return a == b;
}

} // namespace

struct hash_table {
  hash_entry *bucket;
  hash_entry const *bucket_limit;
  size_t n_buckets;
  // Counts non-empty heads, not entries; the growth test reads it, so long chains alone never
  // trigger growth.
  size_t n_buckets_used;
  size_t n_entries;
  Hash_tuning const *tuning;
  Hash_hasher hasher;
  Hash_comparator comparator;
  Hash_data_freer data_freer;
  hash_entry *free_entry_list;
};

void *(*hash_node_allocator)(size_t size) = default_node_allocator;

namespace {

hash_entry *safe_hasher(Hash_table const *table, void const *key) {
  size_t n = table->hasher(key, table->n_buckets);
  if (!(n < table->n_buckets))
    abort();
  return table->bucket + n;
}

// For odd candidates of at least 11; the square of the divisor is kept up to date by
// (d + 2)^2 = d^2 + 4(d + 1), so no even divisor is ever tried.
bool is_prime(size_t candidate) {
  size_t divisor = 3;
  size_t square = divisor * divisor;
  while (square < candidate && candidate % divisor != 0) {
    // From divisor 3 and square 9: the step to 4 adds 16, giving 25, and the second step makes the
    // divisor 5.
    divisor++;
    square += 4 * divisor;
    divisor++;
  }
  return candidate % divisor != 0;
}

size_t next_prime(size_t candidate) {
  if (candidate < 10)
    candidate = 10;
  candidate |= 1;
  // SIZE_MAX ends the search, as adding 2 to it would wrap around; compute_bucket_size then
  // refuses it as too large.
  while (candidate != SIZE_MAX && !is_prime(candidate))
    candidate += 2;
  return candidate;
}

// Puts the default in place of a tuning that is out of range, so table->tuning is usable even
// after false: hash_initialize gives up then, while an insertion carries on with the default.
bool check_tuning(Hash_table *table) {
  Hash_tuning const *tuning = table->tuning;
  if (tuning == &default_tuning)
    return true;
  float const epsilon = 0.1f;
  if (epsilon < tuning->growth_threshold && tuning->growth_threshold < 1 - epsilon &&
      1 + epsilon < tuning->growth_factor && 0 <= tuning->shrink_threshold &&
      tuning->shrink_threshold + epsilon < tuning->shrink_factor && tuning->shrink_factor <= 1 &&
      tuning->shrink_threshold + epsilon < tuning->growth_threshold)
    return true;
  table->tuning = &default_tuning;
  return false;
}

// 0 when no valid bucket count exists for CANDIDATE.
size_t compute_bucket_size(size_t candidate, Hash_tuning const *tuning) {
  if (!tuning->is_n_buckets) {
    // Turns an entry count into a bucket count: 100 entries at a threshold of 0.8 give 125, which
    // next_prime raises to 127.
    float new_candidate = static_cast<float>(candidate) / tuning->growth_threshold;
    // The test must precede the cast back, since converting a float too large for size_t is
    // undefined.
    if (size_max_as_float <= new_candidate)
      return 0;
    candidate = static_cast<size_t>(new_candidate);
  }
  candidate = next_prime(candidate);
  if (candidate > SIZE_MAX / 8)
    return 0;
  return candidate;
}

// Sets *BUCKET_HEAD whether or not a match is found, so that an insertion knows where a missing
// entry belongs. Equal pointers match without asking the comparator.
void *hash_find_entry(Hash_table const *table, void const *entry, hash_entry **bucket_head) {
  hash_entry *bucket = safe_hasher(table, entry);
  *bucket_head = bucket;
  if (bucket->data == nullptr)
    return nullptr;
  for (hash_entry const *cursor = bucket; cursor != nullptr; cursor = cursor->next)
    if (entry == cursor->data || table->comparator(entry, cursor->data))
      return cursor->data;
  return nullptr;
}

hash_entry *allocate_entry(Hash_table *table) {
  hash_entry *node = table->free_entry_list;
  if (node != nullptr) {
    table->free_entry_list = node->next;
    return node;
  }
  return static_cast<hash_entry *>(hash_node_allocator(sizeof *node));
}

void free_entry(Hash_table *table, hash_entry *entry) {
  entry->data = nullptr;
  entry->next = table->free_entry_list;
  table->free_entry_list = entry;
}

// With SAFE set only the chain nodes move and the heads stay behind, which needs no new
// node; that is what lets an interrupted move be undone without allocating.
bool transfer_entries(Hash_table *dst, Hash_table *src, bool safe) {
  for (hash_entry *bucket = src->bucket; bucket < src->bucket_limit; bucket++) {
    if (bucket->data == nullptr)
      continue;
    hash_entry *next;
    for (hash_entry *cursor = bucket->next; cursor != nullptr; cursor = next) {
      void *data = cursor->data;
      hash_entry *new_bucket = safe_hasher(dst, data);
      // Read before the node is relinked or recycled, as both overwrite cursor->next.
      next = cursor->next;
      if (new_bucket->data != nullptr) {
        cursor->next = new_bucket->next;
        new_bucket->next = cursor;
      } else {
        new_bucket->data = data;
        dst->n_buckets_used++;
        free_entry(dst, cursor);
      }
    }
    void *data = bucket->data;
    bucket->next = nullptr;
    if (safe)
      continue;
    hash_entry *new_bucket = safe_hasher(dst, data);
    if (new_bucket->data != nullptr) {
      // The head is part of the source array and cannot be relinked, so a collision here needs a
      // node; on failure the entry is still in its source head.
      hash_entry *new_entry = allocate_entry(dst);
      if (new_entry == nullptr)
        return false;
      new_entry->data = data;
      new_entry->next = new_bucket->next;
      new_bucket->next = new_entry;
    } else {
      new_bucket->data = data;
      dst->n_buckets_used++;
    }
    bucket->data = nullptr;
    src->n_buckets_used--;
  }
  return true;
}

// False means the entries are in the old array, whether nothing was moved or a partial move was
// undone; true also covers a size that did not change.
bool hash_rehash(Hash_table *table, size_t candidate) {
  size_t new_size = compute_bucket_size(candidate, table->tuning);
  if (new_size == 0)
    return false;
  if (new_size == table->n_buckets)
    return true;
  hash_entry *new_bucket = static_cast<hash_entry *>(calloc(new_size, sizeof *new_bucket));
  if (new_bucket == nullptr)
    return false;
  // Takes over the free list: the table's own pointer to it is out of date until copied back,
  // which both outcomes below must do.
  Hash_table new_table = {.bucket = new_bucket,
                          .bucket_limit = new_bucket + new_size,
                          .n_buckets = new_size,
                          .n_buckets_used = 0,
                          .n_entries = 0,
                          .tuning = table->tuning,
                          .hasher = table->hasher,
                          .comparator = table->comparator,
                          .data_freer = table->data_freer,
                          .free_entry_list = table->free_entry_list};

  if (transfer_entries(&new_table, table, false)) {
    free(table->bucket);
    // n_entries is not copied: a move leaves the number of entries as it was, and new_table does
    // not count them.
    table->bucket = new_table.bucket;
    table->bucket_limit = new_table.bucket_limit;
    table->n_buckets = new_table.n_buckets;
    table->n_buckets_used = new_table.n_buckets_used;
    table->free_entry_list = new_table.free_entry_list;
    return true;
  }

  // Out of nodes part way. The chains go back first, which frees nodes onto the old
  // table's list, so moving the heads back afterwards always finds one.
  table->free_entry_list = new_table.free_entry_list;
  if (!(transfer_entries(table, &new_table, true) && transfer_entries(table, &new_table, false)))
    abort();
  free(new_table.bucket);
  return false;
}

} // namespace

Hash_table *hash_initialize(size_t candidate, Hash_tuning const *tuning, Hash_hasher hasher,
                            Hash_comparator comparator, Hash_data_freer data_freer) {
  if (hasher == nullptr)
    hasher = raw_hasher;
  if (comparator == nullptr)
    comparator = raw_comparator;

  Hash_table *table = static_cast<Hash_table *>(malloc(sizeof *table));
  if (table == nullptr)
    return nullptr;
  if (tuning == nullptr)
    tuning = &default_tuning;
  table->tuning = tuning;
  if (!check_tuning(table)) {
    free(table);
    return nullptr;
  }
  table->n_buckets = compute_bucket_size(candidate, tuning);
  if (table->n_buckets == 0) {
    free(table);
    return nullptr;
  }
  // Zeroed memory makes the heads empty, since their data is null.
  table->bucket = static_cast<hash_entry *>(calloc(table->n_buckets, sizeof *table->bucket));
  if (table->bucket == nullptr) {
    free(table);
    return nullptr;
  }
  table->bucket_limit = table->bucket + table->n_buckets;
  table->n_buckets_used = 0;
  table->n_entries = 0;
  table->hasher = hasher;
  table->comparator = comparator;
  table->data_freer = data_freer;
  table->free_entry_list = nullptr;
  return table;
}

// Heads lie in the bucket array and go with it, so just the chained and spare nodes are freed
// singly. Without a data freer the entries stay with the caller.
void hash_free(Hash_table *table) {
  for (hash_entry *bucket = table->bucket; bucket < table->bucket_limit; bucket++) {
    if (bucket->data == nullptr)
      continue;
    if (table->data_freer != nullptr)
      table->data_freer(bucket->data);
    hash_entry *next;
    for (hash_entry *cursor = bucket->next; cursor != nullptr; cursor = next) {
      next = cursor->next;
      if (table->data_freer != nullptr)
        table->data_freer(cursor->data);
      free(cursor);
    }
  }
  hash_entry *next;
  for (hash_entry *cursor = table->free_entry_list; cursor != nullptr; cursor = next) {
    next = cursor->next;
    free(cursor);
  }
  free(table->bucket);
  free(table);
}

void *hash_lookup(Hash_table const *table, void const *entry) {
  hash_entry *bucket_head;
  return hash_find_entry(table, entry, &bucket_head);
}

int hash_insert_if_absent(Hash_table *table, void const *entry, void const **matched_ent) {
  // Null cannot be stored, because it marks an empty head and is what a failed search returns.
  if (entry == nullptr)
    abort();

  hash_entry *bucket;
  void *data = hash_find_entry(table, entry, &bucket);
  if (data != nullptr) {
    if (matched_ent != nullptr)
      *matched_ent = data;
    return 0;
  }

  // Grow before inserting, so that the new entry lands in its bucket of the new array.
  float const used = static_cast<float>(table->n_buckets_used);
  float const buckets = static_cast<float>(table->n_buckets);
  if (used > table->tuning->growth_threshold * buckets) {
    // The tuning is the caller's object and may have changed since the last check, so it is
    // validated again and the threshold retested with whatever is now in force.
    check_tuning(table);
    Hash_tuning const *tuning = table->tuning;
    if (used > tuning->growth_threshold * buckets) {
      // compute_bucket_size divides an entry count by the threshold, hence the extra factor here.
      // With the defaults, 9 used of 11 buckets exceed 8.8; 11 * 1.414 * 0.8 is cut to 12 entries,
      // 12 / 0.8 gives 15, and next_prime makes it 17.
      float candidate = tuning->is_n_buckets
                            ? buckets * tuning->growth_factor
                            : buckets * tuning->growth_factor * tuning->growth_threshold;
      if (size_max_as_float <= candidate)
        return -1;
      if (!hash_rehash(table, static_cast<size_t>(candidate)))
        return -1;
      // The head found earlier may have gone with the old array, so the search is repeated; a
      // match now would contradict the first search.
      if (hash_find_entry(table, entry, &bucket) != nullptr)
        abort();
    }
  }

  // The table stores callers' pointers as given and hands them back unchanged.
  void *stored = const_cast<void *>(entry);
  if (bucket->data != nullptr) {
    hash_entry *new_entry = allocate_entry(table);
    if (new_entry == nullptr)
      return -1;
    new_entry->data = stored;
    new_entry->next = bucket->next;
    bucket->next = new_entry;
    table->n_entries++;
    return 1;
  }

  bucket->data = stored;
  table->n_entries++;
  table->n_buckets_used++;
  return 1;
}

void *hash_insert(Hash_table *table, void const *entry) {
  void const *matched_ent;
  int err = hash_insert_if_absent(table, entry, &matched_ent);
  // Only a result of 0 sets matched_ent, so it must not be read for the other two.
  if (err == -1)
    return nullptr;
  return const_cast<void *>(err == 0 ? matched_ent : entry);
}

size_t hash_get_n_buckets(Hash_table const *table) {
  return table->n_buckets;
}

size_t hash_get_n_buckets_used(Hash_table const *table) {
  return table->n_buckets_used;
}

size_t hash_get_n_entries(Hash_table const *table) {
  return table->n_entries;
}
