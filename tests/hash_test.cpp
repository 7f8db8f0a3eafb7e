/*
 * Tests a chained hash table of caller-owned entries: how it picks its bucket count, when it
 * grows, how it treats equal entries and what it leaves behind when an allocation fails. Simple
 * hashers make the bucket of each value predictable, so the tests can arrange collisions and check
 * exact counts. A replaceable node allocator counts the nodes taken for chained entries and can be
 * told to fail. The table stores pointers, so the values inserted must stay at their addresses
 * while the table is in use.
 */
#include "hash-internal.h"
#include "hash.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Entries are size_t values; the hasher spreads them by value, so values below the bucket
// count each get a bucket of their own and values that differ by the bucket count collide.
size_t value_hasher(void const *entry, size_t n_buckets) {
  return *static_cast<size_t const *>(entry) % n_buckets;
}

bool value_comparator(void const *a, void const *b) {
  return *static_cast<size_t const *>(a) == *static_cast<size_t const *>(b);
}

struct table_deleter {
  void operator()(Hash_table *table) const { hash_free(table); }
};
using table_ptr = std::unique_ptr<Hash_table, table_deleter>;

// Null tuning selects the defaults. The null last argument gives the table no function to free
// entries with, which matters because the entries are local variables and vector elements.
table_ptr value_table(size_t candidate, Hash_tuning const *tuning = nullptr) {
  return table_ptr(hash_initialize(candidate, tuning, value_hasher, value_comparator, nullptr));
}

// Counts node allocations and fails them on request, restoring malloc when it goes away.
struct node_allocations {
  // The state is static because the allocator hook is a plain function pointer and cannot carry an
  // object. Instances therefore share it, and each new one resets it.
  static inline size_t count = 0;
  static inline bool fail = false;
  static void *allocate(size_t size) {
    if (fail)
      return nullptr;
    // Refused requests are not counted, so count is the number of nodes really asked of malloc.
    count++;
    return malloc(size);
  }
  node_allocations() {
    count = 0;
    fail = false;
    hash_node_allocator = allocate;
  }
  ~node_allocations() { hash_node_allocator = saved; }
  // This initializer runs before the constructor body, so it reads the old allocator before the
  // body installs the counting one.
  void *(*saved)(size_t) = hash_node_allocator;
};

// With the default threshold of 0.8, 61 entries need 61 / 0.8 = 76.25 buckets, and the next prime
// is 79. Small requests end at 11 buckets, even a request for 0.
TEST(HashInitialize, bucket_count_is_the_next_prime_above_entries_over_the_threshold) {
  struct {
    size_t entries;
    size_t buckets;
  } const cases[] = {{0, 11}, {1, 11}, {7, 11}, {16, 23}, {61, 79}, {103, 131}, {1000, 1259}};
  for (auto const &c : cases) {
    table_ptr table = value_table(c.entries);
    ASSERT_NE(table, nullptr) << c.entries;
    EXPECT_EQ(hash_get_n_buckets(table.get()), c.buckets) << c.entries;
    EXPECT_EQ(hash_get_n_buckets_used(table.get()), 0u);
    EXPECT_EQ(hash_get_n_entries(table.get()), 0u);
  }
}

TEST(HashInitialize, bucket_count_tuning_takes_the_size_as_buckets) {
  // The last field makes the candidate a bucket count, so it is not divided by the threshold: 100
  // gives 101, where 100 / 0.8 = 125 would have given 127. A candidate that is already prime, such
  // as 11, is kept.
  Hash_tuning const tuning = {0.0f, 1.0f, 0.8f, 1.414f, true};
  struct {
    size_t candidate;
    size_t buckets;
  } const cases[] = {{0, 11}, {11, 11}, {12, 13}, {100, 101}, {120, 127}};
  for (auto const &c : cases) {
    table_ptr table = value_table(c.candidate, &tuning);
    ASSERT_NE(table, nullptr) << c.candidate;
    EXPECT_EQ(hash_get_n_buckets(table.get()), c.buckets) << c.candidate;
  }
}

TEST(HashInitialize, impossible_size_fails) {
  Hash_tuning const buckets = {0.0f, 1.0f, 0.8f, 1.414f, true};
  // Dividing by 0.8 takes the size beyond what size_t can hold.
  EXPECT_EQ(value_table(SIZE_MAX), nullptr);
  // No division here, but SIZE_MAX is a multiple of 3, so no prime at or above it fits in size_t.
  EXPECT_EQ(value_table(SIZE_MAX, &buckets), nullptr);
}

TEST(HashInitialize, invalid_tuning_fails) {
  // The limits keep a margin, epsilon, of 0.1. Each row breaks one of them: in the fifth, a shrink
  // factor of 0.6 is not more than 0.1 above the shrink threshold of 0.5.
  struct {
    char const *what;
    Hash_tuning tuning;
  } const invalid[] = {
      {"growth threshold at epsilon", {0.0f, 1.0f, 0.1f, 1.414f, false}},
      {"growth threshold at 1 - epsilon", {0.0f, 1.0f, 0.9f, 1.414f, false}},
      {"growth factor at 1 + epsilon", {0.0f, 1.0f, 0.8f, 1.1f, false}},
      {"negative shrink threshold", {-0.01f, 1.0f, 0.8f, 1.414f, false}},
      {"shrink factor within epsilon of threshold", {0.5f, 0.6f, 0.8f, 1.414f, false}},
      {"shrink factor above 1", {0.0f, 1.01f, 0.8f, 1.414f, false}},
      {"growth threshold within epsilon of shrink threshold", {0.3f, 1.0f, 0.4f, 1.414f, false}},
  };
  for (auto const &c : invalid)
    EXPECT_EQ(value_table(10, &c.tuning), nullptr) << c.what;

  // The last two rows sit just inside the limits, for example 0.89 below 0.9 and 1.11 above 1.1,
  // so a check that is too strict shows up as well.
  Hash_tuning const valid[] = {
      {0.0f, 1.0f, 0.8f, 1.414f, false},
      {0.0f, 1.0f, 0.89f, 1.11f, false},
      {0.2f, 0.31f, 0.31f, 2.0f, false},
  };
  for (auto const &tuning : valid)
    EXPECT_NE(value_table(10, &tuning), nullptr) << tuning.growth_threshold;
}

TEST(HashInsert, grows_through_a_prime_sequence_as_buckets_fill) {
  // Each growth multiplies the bucket count by roughly 1.414 and settles on a prime: 79 * 1.414 is
  // about 111.7, and the next prime is 113.
  struct {
    size_t entries;
    std::vector<size_t> sizes;
  } const cases[] = {
      {61, {79, 113, 163, 233, 331, 467, 661, 937, 1327}},
      {103, {131, 191, 271, 383, 541, 769, 1087, 1543, 2203}},
  };
  for (auto const &c : cases) {
    table_ptr table = value_table(c.entries);
    // Sized once, before the first insertion, because the table keeps the addresses of the
    // elements and a reallocation would leave them dangling.
    std::vector<size_t> values(c.sizes.back());
    std::vector<size_t> sizes = {hash_get_n_buckets(table.get())};
    // The loop ends as soon as the last expected size has been reached, so only part of the vector
    // may have been inserted.
    for (size_t i = 0; i < values.size() && sizes.size() < c.sizes.size(); i++) {
      values[i] = i;
      ASSERT_EQ(hash_insert(table.get(), &values[i]), &values[i]);
      if (hash_get_n_buckets(table.get()) != sizes.back())
        sizes.push_back(hash_get_n_buckets(table.get()));
      // Distinct values below the bucket count never share a bucket.
      ASSERT_EQ(hash_get_n_buckets_used(table.get()), i + 1);
    }
    EXPECT_EQ(sizes, c.sizes) << c.entries;
    for (size_t i = 0; i < hash_get_n_entries(table.get()); i++)
      EXPECT_EQ(hash_lookup(table.get(), &values[i]), &values[i]) << i;
  }
}

TEST(HashInsert, grows_when_more_than_the_threshold_of_buckets_is_used) {
  table_ptr table = value_table(61);
  size_t values[65];
  for (size_t i = 0; i < 64; i++) {
    values[i] = i;
    ASSERT_EQ(hash_insert_if_absent(table.get(), &values[i], nullptr), 1);
  }
  // 64 used buckets is more than 0.8 * 79 = 63.2, but only the next insertion looks.
  EXPECT_EQ(hash_get_n_buckets(table.get()), 79u);
  EXPECT_EQ(hash_get_n_buckets_used(table.get()), 64u);

  values[64] = 64;
  // This insertion finds 64 used buckets, grows the table first and then adds its own entry, which
  // makes 65.
  ASSERT_EQ(hash_insert_if_absent(table.get(), &values[64], nullptr), 1);
  EXPECT_EQ(hash_get_n_buckets(table.get()), 113u);
  EXPECT_EQ(hash_get_n_buckets_used(table.get()), 65u);
  EXPECT_EQ(hash_get_n_entries(table.get()), 65u);
  for (size_t &value : values)
    EXPECT_EQ(hash_lookup(table.get(), &value), &value) << value;
}

// Three consecutive values share a bucket, so every growth moves whole chains around.
size_t grouped_hasher(void const *entry, size_t n_buckets) {
  // Dividing before taking the remainder puts 3, 4 and 5 into group 1, and so into the same bucket
  // at any bucket count.
  return *static_cast<size_t const *>(entry) / 3 % n_buckets;
}

TEST(HashInsert, chained_entries_survive_growth) {
  table_ptr table(hash_initialize(7, nullptr, grouped_hasher, value_comparator, nullptr));
  std::vector<size_t> values(600);
  for (size_t i = 0; i < values.size(); i++) {
    values[i] = i;
    ASSERT_EQ(hash_insert(table.get(), &values[i]), &values[i]);
  }
  // The 600 values form 200 groups. With more than 200 buckets no two groups share one, which is
  // what makes the exact count of used buckets below valid.
  EXPECT_GT(hash_get_n_buckets(table.get()), 200u);
  EXPECT_EQ(hash_get_n_entries(table.get()), values.size());
  EXPECT_EQ(hash_get_n_buckets_used(table.get()), values.size() / 3);
  for (size_t value : values) {
    // The copy has a different address from the stored entry, so the lookup can succeed only
    // through the comparator.
    size_t probe = value;
    EXPECT_EQ(*static_cast<size_t *>(hash_lookup(table.get(), &probe)), value);
  }
  size_t absent = values.size();
  EXPECT_EQ(hash_lookup(table.get(), &absent), nullptr);
}

TEST(HashInsert, equal_entry_returns_the_stored_one_and_leaves_the_table_alone) {
  table_ptr table = value_table(7);
  size_t stored = 5, chained = 16, equal = 5;
  ASSERT_EQ(hash_insert(table.get(), &stored), &stored);
  ASSERT_EQ(hash_insert(table.get(), &chained), &chained); // 16 % 11 == 5

  void const *matched = nullptr;
  // A result of 0 means that an equal entry was already there, and matched then receives the
  // stored pointer, not the one passed in.
  EXPECT_EQ(hash_insert_if_absent(table.get(), &equal, &matched), 0);
  EXPECT_EQ(matched, &stored);
  EXPECT_EQ(hash_insert(table.get(), &equal), &stored);
  // The match for this one sits in a chain node rather than in the bucket head.
  size_t equal_chained = 16;
  EXPECT_EQ(hash_insert(table.get(), &equal_chained), &chained);
  EXPECT_EQ(hash_insert_if_absent(table.get(), &equal_chained, nullptr), 0);

  EXPECT_EQ(hash_get_n_entries(table.get()), 2u);
  EXPECT_EQ(hash_get_n_buckets_used(table.get()), 1u);
  EXPECT_EQ(hash_lookup(table.get(), &equal), &stored);
}

// Global because the comparator is a plain function without a context argument. A test has to
// reset it before counting.
size_t comparator_calls;
bool never_equal(void const *, void const *) {
  comparator_calls++;
  return false;
}

TEST(HashInsert, same_pointer_is_found_without_asking_the_comparator) {
  // The comparator denies every match, so whatever is found must have been recognised by its
  // address.
  table_ptr table(hash_initialize(7, nullptr, value_hasher, never_equal, nullptr));
  size_t value = 3;
  comparator_calls = 0;
  ASSERT_EQ(hash_insert(table.get(), &value), &value);
  EXPECT_EQ(hash_insert(table.get(), &value), &value);
  EXPECT_EQ(hash_lookup(table.get(), &value), &value);
  EXPECT_EQ(comparator_calls, 0u);

  // Further down a chain too, after the head has been compared and found different.
  size_t chained = 14; // 14 % 11 == 3
  ASSERT_EQ(hash_insert(table.get(), &chained), &chained);
  EXPECT_EQ(hash_insert_if_absent(table.get(), &chained, nullptr), 0);
  EXPECT_EQ(hash_get_n_entries(table.get()), 2u);
}

TEST(HashInsert, default_functions_compare_by_identity) {
  // Null hasher and comparator select the defaults. The thirty entries all hold 0 and differ only
  // in address, so a comparison by value would keep just one.
  table_ptr table(hash_initialize(0, nullptr, nullptr, nullptr, nullptr));
  size_t values[30] = {};
  for (size_t &value : values)
    ASSERT_EQ(hash_insert(table.get(), &value), &value);
  EXPECT_EQ(hash_get_n_entries(table.get()), 30u);
  size_t equal_value = 0;
  EXPECT_EQ(hash_lookup(table.get(), &equal_value), nullptr);
  for (size_t &value : values)
    EXPECT_EQ(hash_lookup(table.get(), &value), &value);
}

TEST(HashInsert, node_freed_by_growth_is_reused) {
  node_allocations nodes;
  table_ptr table = value_table(7); // 11 buckets, grows past 8.8 used
  // The first ten fill buckets 0 to 8, with 11 behind 0. Nine used buckets exceed 0.8 * 11 = 8.8,
  // but growth waits for the eleventh insertion.
  size_t values[] = {0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 18};
  for (size_t i = 0; i < 10; i++)
    ASSERT_EQ(hash_insert(table.get(), &values[i]), &values[i]);
  ASSERT_EQ(nodes.count, 1u); // 11 is chained behind 0
  ASSERT_EQ(hash_get_n_buckets_used(table.get()), 9u);
  ASSERT_EQ(hash_get_n_buckets(table.get()), 11u);

  // Growth to 17 buckets moves 11 from its node into an empty head, freeing the node.
  ASSERT_EQ(hash_insert(table.get(), &values[10]), &values[10]);
  ASSERT_EQ(hash_get_n_buckets(table.get()), 17u);
  EXPECT_EQ(hash_get_n_buckets_used(table.get()), 11u);

  ASSERT_EQ(hash_insert(table.get(), &values[11]), &values[11]); // 17 joins 0
  EXPECT_EQ(nodes.count, 1u);
  // The node that growth released is in use again by now, so this collision has to allocate.
  ASSERT_EQ(hash_insert(table.get(), &values[12]), &values[12]); // 18 joins 1
  EXPECT_EQ(nodes.count, 2u);
  for (size_t &value : values)
    EXPECT_EQ(hash_lookup(table.get(), &value), &value) << value;
}

TEST(HashInsert, out_of_nodes_leaves_the_table_unchanged) {
  node_allocations nodes;
  table_ptr table = value_table(7);
  // 15 % 11 == 4, so the second entry needs a chain node, while the first sits in the bucket head
  // and needs none.
  size_t head = 4, chained = 15;
  ASSERT_EQ(hash_insert(table.get(), &head), &head);

  nodes.fail = true;
  // Preset to a known pointer to show that a failed insertion leaves the output argument alone.
  void const *matched = &head;
  EXPECT_EQ(hash_insert_if_absent(table.get(), &chained, &matched), -1);
  EXPECT_EQ(matched, &head);
  EXPECT_EQ(hash_insert(table.get(), &chained), nullptr);
  EXPECT_EQ(hash_get_n_entries(table.get()), 1u);
  EXPECT_EQ(hash_lookup(table.get(), &chained), nullptr);

  nodes.fail = false;
  // The same insertion works once nodes are available, so the failure left nothing behind that
  // blocks a retry.
  EXPECT_EQ(hash_insert(table.get(), &chained), &chained);
  EXPECT_EQ(hash_get_n_entries(table.get()), 2u);
}

TEST(HashInsert, failed_growth_is_undone_completely) {
  struct {
    char const *what;
    std::vector<size_t> values;
    size_t buckets_before, buckets_after, new_nodes;
  } const cases[] = {
      // In 17 buckets 11 moves from its node to an empty head, 29 takes that node behind 12
      // and 19 finds no node behind 2. Putting 0 back first makes 11 need a node before
      // 29's chain node has been returned, unless chains go back before heads.
      {"chains go back before heads", {0, 11, 12, 2, 3, 4, 5, 6, 29, 19}, 11, 17, 1},
      // The growth to 17 leaves the node of 11 free. In 23 buckets 26 takes it behind 3 and
      // 27 finds none behind 4, so the undo must hand back a free list that changed.
      {"free list handed back", {0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 26, 27, 29, 30}, 17, 23, 3},
  };
  for (auto const &c : cases) {
    node_allocations nodes;
    table_ptr table = value_table(7); // 11 buckets
    // The entries inserted are the elements of this local copy, and the loops below go by
    // reference so that they pass those same addresses.
    std::vector<size_t> values = c.values;
    for (size_t &value : values)
      ASSERT_EQ(hash_insert(table.get(), &value), &value) << c.what;
    size_t const used = hash_get_n_buckets_used(table.get());
    ASSERT_EQ(hash_get_n_buckets(table.get()), c.buckets_before) << c.what;
    // Makes sure that the next insertion really tries to grow. Otherwise the failure below would
    // not exercise the undo.
    ASSERT_GT(static_cast<float>(used), 0.8f * static_cast<float>(c.buckets_before)) << c.what;

    nodes.fail = true;
    // In the grown table bucket 9 is empty in both cases, so this entry needs no node itself and
    // new_nodes counts only what moving the old entries takes.
    size_t extra = 9;
    EXPECT_EQ(hash_insert(table.get(), &extra), nullptr) << c.what;
    EXPECT_EQ(hash_get_n_buckets(table.get()), c.buckets_before) << c.what;
    EXPECT_EQ(hash_get_n_buckets_used(table.get()), used) << c.what;
    EXPECT_EQ(hash_get_n_entries(table.get()), values.size()) << c.what;
    EXPECT_EQ(hash_lookup(table.get(), &extra), nullptr) << c.what;
    for (size_t &value : values)
      EXPECT_EQ(hash_lookup(table.get(), &value), &value) << c.what << ": " << value;

    // The undo gave every node back: the growth now allocates only what it lacks.
    nodes.fail = false;
    size_t const before = nodes.count;
    EXPECT_EQ(hash_insert(table.get(), &extra), &extra) << c.what;
    EXPECT_EQ(hash_get_n_buckets(table.get()), c.buckets_after) << c.what;
    // In the second case 26, 27, 29 and 30 land behind 3, 4, 6 and 7 in 23 buckets. That takes
    // four nodes, one is on the free list, and three are new. A node lost in the undo would raise
    // the count.
    EXPECT_EQ(nodes.count, before + c.new_nodes) << c.what;
    EXPECT_EQ(hash_get_n_entries(table.get()), values.size() + 1) << c.what;
    for (size_t &value : values)
      EXPECT_EQ(hash_lookup(table.get(), &value), &value) << c.what << ": " << value;
  }
}

TEST(HashInsert, tuning_spoiled_after_creation_falls_back_to_the_default) {
  Hash_tuning tuning = {0.0f, 1.0f, 0.5f, 2.0f, true};
  table_ptr table = value_table(11, &tuning);
  ASSERT_EQ(hash_get_n_buckets(table.get()), 11u);
  // The table consults this struct again on later insertions, so the change reaches it. 0.05 lies
  // below the lower limit of 0.1 and makes the whole tuning invalid.
  tuning.growth_threshold = 0.05f;

  size_t values[10];
  for (size_t i = 0; i < 10; i++) {
    values[i] = i;
    // The original threshold of 0.5 would have grown the table at the 7th insertion, with 6 > 5.5
    // buckets used, so growth at the 10th shows that the defaults apply rather than the old
    // values.
    ASSERT_EQ(hash_insert(table.get(), &values[i]), &values[i]);
    // Default tuning: the 10th insertion finds 9 > 8.8 used and grows to 17, where the
    // spoiled tuning would have grown by buckets at once.
    EXPECT_EQ(hash_get_n_buckets(table.get()), i < 9 ? 11u : 17u) << i;
  }
}

// Valid bucket indexes run from 0 to n_buckets - 1, so this returns the first one out of range.
size_t out_of_range_hasher(void const *, size_t n_buckets) {
  return n_buckets;
}

TEST(HashDeathTest, broken_use_aborts) {
  table_ptr bad(hash_initialize(7, nullptr, out_of_range_hasher, value_comparator, nullptr));
  size_t value = 1;
  // EXPECT_EXIT runs the statement in a child process, so the abort does not end the test run and
  // the tables here stay as they were.
  EXPECT_EXIT(hash_insert(bad.get(), &value), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(hash_lookup(bad.get(), &value), testing::KilledBySignal(SIGABRT), "");

  table_ptr table = value_table(7);
  // A null entry is refused even with a valid hasher and an empty table, since a null result is
  // how lookups and insertions report that there is no entry.
  EXPECT_EXIT(hash_insert(table.get(), nullptr), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT((void)hash_insert_if_absent(table.get(), nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), "");
}

} // namespace
