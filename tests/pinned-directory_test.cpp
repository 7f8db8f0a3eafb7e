// The directories destinations are placed in: opened once as named, pinned by descriptor,
// cached for the next destination in the same directory, and shared by counted references.
#include "pinned-directory.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test-support.h"

namespace {

class PinnedDirectory : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(make_scratch("/tmp/pinned-directory"));
    ASSERT_EQ(mkdir((dir + "/dst").c_str(), 0755), 0);
    ASSERT_TRUE(pin_directory(&cache, (dir + "/dst/x").c_str()));
  }
  // Makes the file NAME through the pinned directory's descriptor.
  static bool make_in(dir_ref const &d, char const *name) {
    int const fd = openat(d.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
  }
  // Whether the descriptor FD is open in this process.
  static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
  dir_ref cache;
};

TEST_F(PinnedDirectory, directory_is_pinned_once_and_kept_when_its_name_moves) {
  std::string const dst = dir + "/dst";
  int const fd = cache.fd();
  ASSERT_TRUE(pin_directory(&cache, (dst + "/other").c_str()));
  EXPECT_EQ(cache.fd(), fd) << "a second destination in the same directory reuses it";
  // Renamed away and replaced by a link, the directory pinned is still the one opened.
  std::string const moved = dir + "/moved";
  ASSERT_EQ(rename(dst.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink("/", dst.c_str()), 0);
  ASSERT_TRUE(pin_directory(&cache, (dst + "/again").c_str()));
  EXPECT_EQ(cache.fd(), fd);
  EXPECT_TRUE(make_in(cache, "f"));
  EXPECT_EQ(test_support::entries_of(moved), std::vector<std::string>{"f"});
}

TEST_F(PinnedDirectory, directory_that_cannot_be_opened_is_refused_with_the_cause) {
  ASSERT_TRUE(make_in(cache, "file"));
  struct {
    char const *name;
    int error;
  } const cases[] = {
      {"/none/x", ENOENT},
      {"/dst/file/x", ENOTDIR},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(pin_directory(&cache, (dir + c.name).c_str()));
    EXPECT_EQ(errno, c.error);
  }
}

// The record is kept only for the very same directory part, and with it what was learnt of
// the directory; any other directory part, one that merely looks alike included, is opened
// afresh and starts knowing nothing.
TEST_F(PinnedDirectory, cache_serves_the_same_directory_part_alone) {
  for (char const *d : {"ab", "ba", "ab/c"})
    ASSERT_EQ(mkdir((dir + "/" + d).c_str(), 0755), 0);
  struct {
    char const *first, *second;
    char const *second_dir; // the directory part of SECOND, relative to the scratch
    bool same;
  } const cases[] = {
      {"ab/x", "ab/y", "ab/", true},
      {"ab/x", "ba/x", "ba/", false}, // a directory part of the same length
      {"ab/x", "ab/c/x", "ab/c/", false},
      {"ab/c/x", "ab/x", "ab/", false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    ASSERT_TRUE(pin_directory(&cache, (dir + "/" + c.first).c_str()));
    dir_ref const first = cache;
    cache->no_unnamed = true;
    cache->writers = dest_dir::changers::OTHERS;
    std::string const second = dir + "/" + c.second;
    ASSERT_TRUE(pin_directory(&cache, second.c_str()));
    EXPECT_EQ(cache.get() == first.get(), c.same);
    EXPECT_EQ(cache->no_unnamed, c.same);
    EXPECT_EQ(cache->writers == dest_dir::changers::OTHERS, c.same);
    std::string const expected = dir + "/" + c.second_dir;
    EXPECT_EQ(std::string(cache->name, cache->len), expected);
    struct stat held, named;
    ASSERT_EQ(fstat(cache.fd(), &held), 0);
    ASSERT_EQ(stat(expected.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(first->no_unnamed, true) << "the first directory keeps what it learnt";
  }
}

// Names for messages are the entry joined to the directory part exactly as the caller wrote
// it, the working directory's being none.
TEST_F(PinnedDirectory, names_in_the_directory_read_as_the_caller_named_them) {
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct {
    char const *dst_name, *other; // the destination, and the name of "other" beside it
  } const cases[] = {
      {"x", "other"},           {"dst/x", "dst/other"},
      {"dst//x", "dst//other"}, {"./dst/x", "./dst/other"},
      {"/x", "/other"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.dst_name);
    dir_ref d;
    ASSERT_TRUE(pin_directory(&d, c.dst_name));
    EXPECT_STREQ(entry_name(c.dst_name), "x");
    char *name = name_in_dir(d.get(), "other");
    EXPECT_STREQ(name, c.other);
    free(name);
  }
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(PinnedDirectory, adopted_directory_serves_the_names_under_it) {
  std::string const sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  int const fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // It takes the place of the directory the cache held.
  dir_ref &here = cache;
  std::string const name = sub + "/x";
  adopt_directory(&here, name.c_str(), fd);
  EXPECT_EQ(here.fd(), fd);
  // The same directory part finds it without opening anything; the descriptor, not the
  // name, is what is used, even once the name has moved.
  ASSERT_EQ(rename(sub.c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_TRUE(pin_directory(&here, (sub + "/y").c_str()));
  EXPECT_EQ(here.fd(), fd);
  EXPECT_TRUE(make_in(here, "f"));
  EXPECT_EQ(test_support::entries_of(dir + "/moved"), std::vector<std::string>{"f"});
}

// The directory stays open while any reference to it is held, a reference assigned to
// itself included, and is closed with the last one.
TEST_F(PinnedDirectory, last_reference_closes_the_directory) {
  int const fd = cache.fd();
  dir_ref kept = cache;
  ASSERT_TRUE(pin_directory(&cache, (dir + "/x").c_str()));
  ASSERT_NE(cache.fd(), fd);
  EXPECT_TRUE(is_open(fd)) << "closed while a reference was left";
  dir_ref const &alias = kept;
  kept = alias;
  EXPECT_TRUE(is_open(fd)) << "closed by an assignment to itself";
  EXPECT_TRUE(make_in(kept, "f"));
  kept = dir_ref();
  EXPECT_FALSE(is_open(fd)) << "left open after the last reference";
  EXPECT_EQ(test_support::entries_of(dir + "/dst"), std::vector<std::string>{"f"});
}

} // namespace
