/*
 * Tries chmod_no_follow on a scratch file, on a symbolic link to it and on a missing name: the
 * file must take all its mode bits, the other two must fail with their own errno.
 */
#include "chmod-nofollow.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(ChmodNoFollow, sets_the_whole_mode_of_a_file_but_never_through_a_link) {
  char tmpl[] = "/tmp/chmod-nofollow-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string const dir = tmpl, file = dir + "/f", link = dir + "/l";
  close(creat(file.c_str(), 0600));
  ASSERT_EQ(symlink("f", link.c_str()), 0);

  // 04751 includes set-user-ID, so dropping the bits above 0777 would show.
  EXPECT_EQ(chmod_no_follow(file.c_str(), 04751), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);

  errno = 0;
  EXPECT_EQ(chmod_no_follow(link.c_str(), 0777), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);

  EXPECT_EQ(chmod_no_follow((dir + "/missing").c_str(), 0644), -1);
  EXPECT_EQ(errno, ENOENT);

  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(tmpl);
}

} // namespace
