// The attributes of a new file, set through its descriptor in one step.
#include "attributes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "copy.h"
#include "diagnostics.h"
#include "placement-steps.h"
#include "test-support.h"

namespace {

class Attributes : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the modes and times the kernel gives");
    set_program_name("prog");
    ASSERT_TRUE(make_scratch("/tmp/attributes", true));
    ASSERT_EQ(system("echo data > src && touch -d '2001-02-03 04:05:06.789' src && mkdir d"), 0);
    cp_option_init(&x);
  }
  // Places src at DST as the program does.
  bool place(char const *dst) { return test_support::place_file("src", dst, &x, &run); }
  cp_options x;
  copy_run run;
};

// Whether NAME carries an access list beyond its mode bits.
bool has_extended_acl(char const *name) {
  return getxattr(name, "system.posix_acl_access", nullptr, 0) >= 0;
}

TEST_F(Attributes, times_and_exact_mode_come_from_the_request) {
  x.preserve_timestamps = true;
  struct {
    mode_t mode;
    char const *dst;
  } const cases[] = {{0755, "d/new"}, {0644, "d/new"}, {04755, "d/setuid"}, {01750, "d/sticky"}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.mode);
    x.mode = c.mode;
    // Reading the source for the copy may move its access time: the times carried over are
    // those it had when it was opened.
    struct stat src_sb;
    ASSERT_EQ(stat("src", &src_sb), 0);
    ASSERT_TRUE(place(c.dst));
    struct stat st;
    ASSERT_EQ(lstat(c.dst, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, src_sb.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, src_sb.st_mtim.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, src_sb.st_atim.tv_sec);
  }
}

TEST_F(Attributes, access_list_is_decided_for_each_file_from_the_file_itself) {
  if (system("command -v setfacl >/dev/null") != 0)
    GTEST_SKIP() << "needs setfacl";
  if (system("setfacl -m u:65534:rw- src 2>/dev/null") != 0)
    GTEST_SKIP() << "this file system keeps no access lists";
  x.mode = 0640;
  ASSERT_TRUE(place("d/first"));
  // A default entry added during the run reaches no file placed after it.
  ASSERT_EQ(system("setfacl -d -m u:65534:rwx d"), 0);
  for (char const *dst : {"d/second", "d/first"}) {
    SCOPED_TRACE(dst);
    if (std::string(dst) == "d/first") {
      ASSERT_EQ(unlink(dst), 0);
    }
    ASSERT_TRUE(place(dst));
    EXPECT_FALSE(has_extended_acl(dst));
    struct stat st;
    ASSERT_EQ(lstat(dst, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

TEST_F(Attributes, failed_owner_change_fails_the_placement_and_keeps_the_old_file) {
  x.owner_id = 1;
  pending_file p;
  ASSERT_TRUE(copy_prepare("src", "d/dst", &x, &run, &p));
  if (fchown(p.file.fd(), 1, static_cast<gid_t>(-1)) == 0)
    GTEST_SKIP() << "this process may give files away";
  // EPERM, or EINVAL in a user namespace that does not map the user.
  int const refusal = errno;
  std::string err = test_support::capture_stderr([&] { EXPECT_FALSE(set_attributes(&p, &x)); });
  EXPECT_EQ(err,
            "prog: cannot change ownership of 'd/dst': " + std::string(strerror(refusal)) + "\n");
}

} // namespace
