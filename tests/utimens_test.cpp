// Setting access and modification times by descriptor and by name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test-support.h"
#include "utimens.h"

namespace {

// timespec is a plain C struct without an equality operator. EXPECT_EQ would not find this one:
// argument-dependent lookup searches the global namespace, where timespec lives, not this unnamed
// one. Hence the comparisons inside EXPECT_TRUE.
bool operator==(timespec const &a, timespec const &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class Utimens : public test_support::ScratchDirTest {
protected:
  std::string file;
  // Distinct access and modification times catch the two being swapped.
  static constexpr timespec old_times[2] = {{1000000000, 111}, {1100000000, 222}};

  // Stamps the file with utimensat directly, so the starting state does not depend on the
  // functions under test. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(make_scratch("utimens-"));
    file = dir + "/f";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);
  }
  // Uses stat, so a symbolic link is resolved and its target's times are compared. A failed ASSERT
  // returns from this helper only; the calling test carries on.
  static void expect_times(char const *name, timespec atime, timespec mtime) {
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_TRUE(st.st_atim == atime) << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec;
    EXPECT_TRUE(st.st_mtim == mtime) << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  }
};

enum class Via { descriptor, name, descriptor_without_name, refused_descriptor_and_name };

TEST_F(Utimens, sets_both_times_to_the_nanosecond) {
  struct Case {
    char const *what;
    Via via;
    timespec times[2];
  };
  Case const cases[] = {
      {"by descriptor", Via::descriptor, {{1234567890, 123456789}, {987654321, 999999999}}},
      {"by descriptor, the name not used", Via::descriptor_without_name, {{5, 0}, {6, 1}}},
      {"by name", Via::name, {{1234567890, 123456789}, {1600000000, 0}}},
      {"refused descriptor: by name instead",
       Via::refused_descriptor_and_name,
       {{1700000000, 42}, {1700000001, 123456789}}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    // Never created, so in the row that passes it any fallback to the name would fail and show up
    // in rc.
    std::string missing = dir + "/missing";
    int rc;
    if (c.via == Via::name) {
      rc = utimens(file.c_str(), c.times);
    } else {
      // A descriptor opened only as a path is one the host's descriptor call refuses.
      bool refused = c.via == Via::refused_descriptor_and_name;
      int fd = open(file.c_str(), refused ? O_PATH : O_RDONLY);
      ASSERT_GE(fd, 0);
      if (refused) {
        // Proves the precondition of the fallback row: if futimens accepted this descriptor, the
        // row would pass without the name ever being used.
        ASSERT_NE(futimens(fd, c.times), 0);
      }
      char const *name = c.via == Via::descriptor_without_name ? missing.c_str() : file.c_str();
      rc = fdutimens(fd, name, c.times);
      close(fd);
    }
    EXPECT_EQ(rc, 0);
    expect_times(file.c_str(), c.times[0], c.times[1]);
  }
}

TEST_F(Utimens, refuses_nanoseconds_out_of_range_before_anything_is_done) {
  struct Case {
    timespec times[2];
    bool by_descriptor;
  };
  // Valid nanoseconds run from 0 to 999999999, so 1000000000 is the first value too large.
  // UTIME_NOW and UTIME_OMIT are special values that utimensat accepts in tv_nsec, but here they
  // must be refused like any other value out of range.
  Case const cases[] = {
      {{{1, 1000000000}, {2, 0}}, true}, {{{1, 1000000000}, {2, 0}}, false},
      {{{1, 0}, {2, -3}}, true},         {{{1, 0}, {2, -3}}, false},
      {{{1, UTIME_NOW}, {2, 0}}, true},  {{{1, 0}, {2, UTIME_OMIT}}, false},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.times[0].tv_nsec << " " << c.times[1].tv_nsec << " " << c.by_descriptor);
    int fd = c.by_descriptor ? open(file.c_str(), O_RDONLY) : -1;
    errno = 0;
    EXPECT_EQ(fdutimens(fd, file.c_str(), c.times), -1);
    EXPECT_EQ(errno, EINVAL);
    if (fd >= 0)
      close(fd);
    // One half of each pair is valid, so this also catches a call that applies the good time
    // before rejecting the bad one.
    expect_times(file.c_str(), old_times[0], old_times[1]);
  }
  // The range check comes first, even with nothing to act on.
  timespec const bad[2] = {{1, -1}, {2, 0}};
  // The same arguments with valid times give EBADF in the next test, so EINVAL here shows which
  // check wins.
  errno = 0;
  EXPECT_EQ(fdutimens(-1, nullptr, bad), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Utimens, fails_without_a_usable_descriptor_or_name) {
  timespec const times[2] = {{1, 0}, {2, 0}};
  errno = 0;
  EXPECT_EQ(fdutimens(-1, nullptr, times), -1);
  EXPECT_EQ(errno, EBADF);

  // This descriptor is open but refused for setting times, and the null name leaves nothing to
  // fall back on, so the error is still EBADF.
  int fd = open(file.c_str(), O_PATH);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(fdutimens(fd, nullptr, times), -1);
  EXPECT_EQ(errno, EBADF);
  close(fd);

  errno = 0;
  EXPECT_EQ(utimens((dir + "/missing").c_str(), times), -1);
  EXPECT_EQ(errno, ENOENT);
  expect_times(file.c_str(), old_times[0], old_times[1]);
}

TEST_F(Utimens, by_name_follows_a_symbolic_link) {
  std::string link = dir + "/link";
  // The relative target is resolved from the link's own directory, so "f" reaches the fixture's
  // file whatever the working directory is.
  ASSERT_EQ(symlink("f", link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(lstat(link.c_str(), &before), 0);
  timespec const times[2] = {{1300000000, 5}, {1300000001, 6}};
  EXPECT_EQ(utimens(link.c_str(), times), 0);
  expect_times(file.c_str(), times[0], times[1]);
  struct stat after;
  // lstat looks at the link itself, whose modification time must not move. Its access time is not
  // compared, because resolving a link may update it.
  ASSERT_EQ(lstat(link.c_str(), &after), 0);
  EXPECT_TRUE(after.st_mtim == before.st_mtim);
}

TEST_F(Utimens, null_pair_means_now) {
  // Read before the call, so it is a lower bound for the new stamps. If now is 1700000000, a stamp
  // of 1699999999 passes, while the fixture's 1100000000 left in place would fail.
  timespec now;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  EXPECT_EQ(utimens(file.c_str(), nullptr), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // File systems stamp with a coarse clock: allow it to trail by a tick.
  EXPECT_GE(st.st_mtim.tv_sec, now.tv_sec - 1);
  EXPECT_GE(st.st_atim.tv_sec, now.tv_sec - 1);
}

} // namespace
