// The host layer: each call does what it says, or says it cannot here.
#include "host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test-support.h"

namespace {

// Each test starts with its own directory holding a ("a\n") and b ("b\n"), and names files
// relative to fd, the descriptor open on it.
class HostCalls : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the modes the kernel's own calls set");
    ASSERT_TRUE(make_scratch("/tmp/host"));
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(system(("cd " + dir + " && echo a > a && echo b > b").c_str()), 0);
  }
  void TearDown() override {
    // gtest runs this even after SetUp stopped early, when fd may still be -1.
    if (fd >= 0)
      close(fd);
    ScratchDirTest::TearDown();
  }
  std::string text_of(char const *name) {
    int f = openat(fd, name, O_RDONLY);
    std::string s = test_support::read_all(f);
    close(f);
    return s;
  }
  int fd = -1;
};

TEST_F(HostCalls, renames_never_replace_or_swap_as_asked) {
  EXPECT_EQ(rename_noreplace(fd, "a", fd, "b"), host_result::FAILED);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(text_of("b"), "b\n");
  // The name c is free, so the same call goes through; a is gone afterwards, leaving b and c to
  // swap.
  EXPECT_EQ(rename_noreplace(fd, "a", fd, "c"), host_result::DONE);
  EXPECT_EQ(text_of("c"), "a\n");
  host_result const swapped = rename_exchange(fd, "b", fd, "c");
  if (swapped == host_result::UNSUPPORTED)
    GTEST_SKIP() << "this file system swaps no names";
  EXPECT_EQ(swapped, host_result::DONE);
  // b now holds what began in a: the rename took it to c, and the swap from c to b.
  EXPECT_EQ(text_of("b"), "a\n");
  EXPECT_EQ(text_of("c"), "b\n");
}

TEST_F(HostCalls, unnamed_file_gets_a_name_only_when_linked) {
  int f;
  host_result const made = create_unnamed(fd, 0640, &f);
  if (made == host_result::UNSUPPORTED)
    GTEST_SKIP() << "this file system makes no unnamed files";
  ASSERT_EQ(made, host_result::DONE);
  ASSERT_EQ(write(f, "u", 1), 1);
  naming_way way = naming_way::DESCRIPTOR;
  // A taken name fails the link but leaves f open and unnamed, so the next call can still link it
  // as u, starting from whatever this one left in way.
  EXPECT_EQ(link_unnamed(f, fd, "a", &way), host_result::FAILED);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(link_unnamed(f, fd, "u", &way), host_result::DONE);
  close(f);
  EXPECT_EQ(text_of("u"), "u");
  // A run that knows no way asks no more.
  way = naming_way::NONE;
  EXPECT_EQ(link_unnamed(f, fd, "v", &way), host_result::UNSUPPORTED);
}

TEST_F(HostCalls, name_only_descriptor_serves_owner_and_mode_changes) {
  int f = open_path(fd, "a", O_NOFOLLOW);
  ASSERT_GE(f, 3);
  EXPECT_EQ(fchmod_any(f, 0604), 0);
  // Group -1 leaves the group as it is.
  EXPECT_EQ(fchown_any(f, getuid(), static_cast<gid_t>(-1)), 0);
  close(f);
  struct stat st;
  ASSERT_EQ(fstatat(fd, "a", &st, 0), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(symlinkat("a", fd, "link"), 0);
  // Neither the link nor its target is a directory, so O_DIRECTORY cannot be met.
  EXPECT_EQ(open_path(fd, "link", O_NOFOLLOW | O_DIRECTORY), -1);
}

TEST(host_result, random_bytes_fill_the_buffer_differently_each_time) {
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

} // namespace
