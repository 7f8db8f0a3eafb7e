/*
 * Checks that a file set recognises a recorded file by device, inode number and name, where
 * different spellings of one directory entry count as the same name. The fixture tests take the
 * identity of one real file in a scratch directory, then vary a copy of it or the spelling of the
 * name to see which lookups still match. The growth test touches no files, since it makes up its
 * own identities.
 */
#include "file-set.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "test-support.h"

namespace {

struct set_deleter {
  void operator()(file_set *set) const { file_set_free(set); }
};
using set_ptr = std::unique_ptr<file_set, set_deleter>;

// A fresh directory holding "d/f" and "e/f", made the working directory so that the names
// in the tests are short and relative.
class FileSet : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    // Diagnostics begin with this name, and the test of failing lookups compares the whole
    // message.
    set_program_name("file-set_test");
    ASSERT_TRUE(make_scratch("file-set-", true)) << strerror(errno);
    for (char const *d : {"d", "e"})
      ASSERT_EQ(mkdir(d, 0755), 0);
    int fd = open("d/f", O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(stat("d/f", &st_), 0);
  }
  // Identity of "d/f", filled in by SetUp. Tests that need another identity change a copy.
  struct stat st_ {};
};

TEST_F(FileSet, null_set_tracks_nothing) {
  record_file(nullptr, "d/f", &st_);
  EXPECT_EQ(file_seen::NO, seen_file(nullptr, "d/f", &st_));
}

TEST_F(FileSet, recorded_file_is_seen_once_recorded_twice) {
  set_ptr set(file_set_new(4));
  EXPECT_EQ(file_seen::NO, seen_file(set.get(), "d/f", &st_));
  record_file(set.get(), "d/f", &st_);
  EXPECT_EQ(file_seen::YES, seen_file(set.get(), "d/f", &st_));

  std::string name = "d/f";
  // Recording the same file again must not add an entry, so n_used stays 1.
  record_file(set.get(), name.c_str(), &st_);
  EXPECT_EQ(1u, set->n_used);
  // The set keeps its own copy of the name.
  name = "x/y";
  EXPECT_EQ(file_seen::YES, seen_file(set.get(), "d/f", &st_));
}

TEST_F(FileSet, replaced_file_is_not_seen) {
  set_ptr set(file_set_new(4));
  record_file(set.get(), "d/f", &st_);
  // Each copy changes one number and keeps the name, so comparing only inodes or only devices
  // would fail one of the two checks.
  struct stat other_inode = st_;
  other_inode.st_ino++;
  EXPECT_EQ(file_seen::NO, seen_file(set.get(), "d/f", &other_inode));
  struct stat other_device = st_;
  other_device.st_dev++;
  EXPECT_EQ(file_seen::NO, seen_file(set.get(), "d/f", &other_device));
}

TEST_F(FileSet, every_spelling_of_the_recorded_entry_is_seen) {
  set_ptr set(file_set_new(4));
  record_file(set.get(), "d/f", &st_);
  // Each lookup passes the identity of "d/f", so the name alone decides. No file "e/f" is needed,
  // but directory "e" must exist for the answer to be NO rather than FAILED.
  struct {
    std::string name;
    file_seen seen;
  } const cases[] = {
      {"d/./f", file_seen::YES},      {"./d/f", file_seen::YES}, {"d//f", file_seen::YES},
      {dir + "/d/f", file_seen::YES}, {"e/f", file_seen::NO}, // same identity, another entry
      {"d/g", file_seen::NO},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.seen, seen_file(set.get(), c.name.c_str(), &st_));
  }
}

TEST_F(FileSet, names_that_cannot_be_compared_fail_the_look_only_for_their_identity) {
  set_ptr set(file_set_new(4));
  record_file(set.get(), "gone/f", &st_);
  // Another identity never looks at the file system.
  struct stat other = st_;
  other.st_ino++;
  EXPECT_EQ("", test_support::capture_stderr(
                    [&] { EXPECT_EQ(file_seen::NO, seen_file(set.get(), "d/f", &other)); }));
  // Identity and last component now agree, so the directories have to be compared, and "gone" does
  // not exist.
  std::string const err = test_support::capture_stderr(
      [&] { EXPECT_EQ(file_seen::FAILED, seen_file(set.get(), "d/f", &st_)); });
  EXPECT_EQ("file-set_test: gone: " + std::string(strerror(ENOENT)) + "\n", err);
}

TEST(FileSetGrowth, more_files_than_expected_are_all_kept) {
  // Inode numbers as runs get them: consecutive, in strides, far apart; on two devices.
  struct {
    char const *what;
    uint64_t first, stride;
  } const cases[] = {
      {"consecutive", 1, 1},
      {"strides of a power of two", 4096, 4096},
      {"far apart", UINT64_C(1) << 40, UINT64_C(1) << 33},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    set_ptr set(file_set_new(1));
    struct stat st {};
    auto ino_of = [&](int i) {
      return static_cast<ino_t>(c.first + c.stride * static_cast<uint64_t>(i));
    };
    // Names and inode numbers repeat on both devices, so "n5" on device 1 and on device 2 differ
    // in st_dev alone and need separate entries: 2 * 3000 = 6000.
    for (int dev = 1; dev <= 2; dev++)
      for (int i = 0; i < 3000; i++) {
        st.st_dev = static_cast<dev_t>(dev);
        st.st_ino = ino_of(i);
        record_file(set.get(), ("n" + std::to_string(i)).c_str(), &st);
      }
    EXPECT_EQ(6000u, set->n_used);
    // At least half of the slots stay free: 6000 entries need 12000 slots or more, although the
    // set was created for one.
    EXPECT_LE(2 * set->n_used, set->n_slots);
    // Device 3 and index 3000 were not recorded, so both loops run one step past the stored range
    // to look for absent files too.
    for (int dev = 1; dev <= 3; dev++)
      for (int i = 0; i <= 3000; i++) {
        st.st_dev = static_cast<dev_t>(dev);
        st.st_ino = ino_of(i);
        file_seen const expected = dev <= 2 && i < 3000 ? file_seen::YES : file_seen::NO;
        ASSERT_EQ(expected, seen_file(set.get(), ("n" + std::to_string(i)).c_str(), &st))
            << dev << " " << i;
      }
  }
}

} // namespace
