#include "file-set.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hash.h"
#include "test-support.h"

namespace {

struct table_deleter {
  void operator()(Hash_table *table) const { hash_free(table); }
};
using table_ptr = std::unique_ptr<Hash_table, table_deleter>;

// A destination set of 11 buckets, as the copy engine makes one.
table_ptr file_set() {
  table_ptr table(hash_initialize(7, nullptr, triple_hash, triple_compare, triple_free));
  EXPECT_EQ(hash_get_n_buckets(table.get()), 11u);
  return table;
}

// A fresh directory holding "d/f", made the working directory so that the names in the
// tests, and hence their hashes, do not depend on where it was made.
class FileSet : public testing::Test {
protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("file-set-");
    ASSERT_FALSE(dir_.empty()) << strerror(errno);
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(old_cwd_, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(mkdir("d", 0755), 0);
    int fd = open("d/f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(stat("d/f", &st_), 0);
  }
  void TearDown() override {
    unlink("d/f");
    rmdir("d");
    if (old_cwd_ >= 0) {
      EXPECT_EQ(fchdir(old_cwd_), 0);
      close(old_cwd_);
    }
    rmdir(dir_.c_str());
  }
  std::string dir_;
  int old_cwd_ = -1;
  struct stat st_ {};
};

TEST_F(FileSet, null_set_tracks_nothing) {
  record_file(nullptr, "d/f", &st_);
  EXPECT_FALSE(seen_file(nullptr, "d/f", &st_));
}

TEST_F(FileSet, recorded_file_is_seen_once_recorded_twice) {
  table_ptr set = file_set();
  EXPECT_FALSE(seen_file(set.get(), "d/f", &st_));
  record_file(set.get(), "d/f", &st_);
  EXPECT_TRUE(seen_file(set.get(), "d/f", &st_));

  // The second record is freed at once; a leak of it shows under the leak checker.
  std::string name = "d/f";
  record_file(set.get(), name.c_str(), &st_);
  EXPECT_EQ(hash_get_n_entries(set.get()), 1u);
  // The set keeps its own copy of the name.
  name = "x/y";
  EXPECT_TRUE(seen_file(set.get(), "d/f", &st_));
}

TEST_F(FileSet, replaced_file_is_not_seen) {
  table_ptr set = file_set();
  record_file(set.get(), "d/f", &st_);

  struct stat other_inode = st_;
  other_inode.st_ino++;
  EXPECT_FALSE(seen_file(set.get(), "d/f", &other_inode));
  struct stat other_device = st_;
  other_device.st_dev++;
  EXPECT_FALSE(seen_file(set.get(), "d/f", &other_device));
}

TEST_F(FileSet, other_spelling_is_seen_only_in_the_same_bucket) {
  table_ptr set = file_set();
  // With inode 0 a triple's bucket is its name's hash: "d/f" and "d/./f" both hash to 2 of
  // 11, "./d/f" to 8.
  struct stat st = st_;
  st.st_ino = 0;
  ASSERT_EQ(hash_pjw("d/./f", 11), hash_pjw("d/f", 11));
  ASSERT_NE(hash_pjw("./d/f", 11), hash_pjw("d/f", 11));

  record_file(set.get(), "d/f", &st);
  EXPECT_TRUE(seen_file(set.get(), "d/./f", &st));
  EXPECT_FALSE(seen_file(set.get(), "./d/f", &st));
  EXPECT_EQ(hash_get_n_entries(set.get()), 1u);

  // Another spelling in the same bucket is the same destination, so it is not added.
  record_file(set.get(), "d/./f", &st);
  EXPECT_EQ(hash_get_n_entries(set.get()), 1u);
}

TEST(TripleHash, mixes_name_with_inode_only) {
  char name[] = "d/f";
  F_triple a = {name, 0, 1};
  F_triple other_device = {name, 0, 2};
  EXPECT_EQ(triple_hash(&a, 11), 2u);
  EXPECT_EQ(triple_hash(&other_device, 11), 2u);
  F_triple b = {name, 8, 1}; // 2 ^ 8 = 10
  EXPECT_EQ(triple_hash(&b, 11), 10u);
  F_triple c = {name, 13, 1}; // (2 ^ 13) % 11 = 15 % 11
  EXPECT_EQ(triple_hash(&c, 11), 4u);
}

TEST(TripleCompare, different_identity_never_looks_at_file_system) {
  // same_name would end the process on these directories, which do not exist.
  char x[] = "/nonexistent-dir-a/f", y[] = "/nonexistent-dir-b/f";
  F_triple a = {x, 5, 1};
  F_triple other_inode = {y, 6, 1};
  F_triple other_device = {y, 5, 2};
  EXPECT_FALSE(triple_compare(&a, &other_inode));
  EXPECT_FALSE(triple_compare(&a, &other_device));
}

TEST_F(FileSet, triple_compare_asks_whether_names_are_one_entry) {
  ASSERT_EQ(mkdir("e", 0755), 0);
  char df[] = "d/f", dotdf[] = "./d/f", ef[] = "e/f";
  F_triple a = {df, st_.st_ino, st_.st_dev};
  F_triple same_entry = {dotdf, st_.st_ino, st_.st_dev};
  F_triple other_entry = {ef, st_.st_ino, st_.st_dev};
  EXPECT_TRUE(triple_compare(&a, &same_entry));
  EXPECT_FALSE(triple_compare(&a, &other_entry));
  rmdir("e");
}

} // namespace
