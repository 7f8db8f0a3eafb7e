// Descriptor helpers: interrupted and oversized transfers, whole-count loops, and opening
// files and directories while standard streams are closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "safe-io-internal.h"
#include "safe-io.h"
#include "test-support.h"
#include "wrap.h"

namespace {

using test_support::in_child;

// An end that is -1 is not closed by the destructor. A test that closes an end itself must set the
// member to -1, or the destructor would close that number again after it may have been given to
// another file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0)
      close(r);
    if (w >= 0)
      close(w);
  }
};

// Only EBADF means closed. The probe overwrites errno when it fails, so callers save errno first.
bool fd_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

void set_nonblocking(int fd, bool on) {
  // The other status flags are read back and kept, as F_SETFL replaces the whole set.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Large blocks fill most of the pipe, then single bytes take whatever room is left, so that even a
// one-byte write has to block afterwards. Nonblocking mode ends the loops with an error, and
// blocking mode is restored for the test proper.
void fill_pipe(int w) {
  static char block[65536];
  set_nonblocking(w, true);
  while (write(w, block, sizeof block) > 0) {
  }
  while (write(w, block, 1) > 0) {
  }
  set_nonblocking(w, false);
}

class SaferOpen : public test_support::ScratchDirTest {
protected:
  void SetUp() override { ASSERT_TRUE(make_scratch("safe-io-")); }
  std::string path(char const *name) const { return dir + "/" + name; }
  // A failed ASSERT here records the failure and leaves this helper only; the calling test goes
  // on.
  void make_file(char const *name, char const *content) const {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content, strlen(content)), static_cast<ssize_t>(strlen(content)));
    close(fd);
  }
};

// --- Interruption: a signal handler without SA_RESTART interrupts a blocked call, and
// the handler itself makes the retried call able to proceed.

int g_fill_fd = -1;
// A signal handler receives nothing but the signal number, so the descriptors reach it through
// these globals, which have to be set before the timer is armed.
int g_drain_fd = -1;

// The byte written here is the one the retried read returns; without it the retry would block for
// good.
void put_byte(int) {
  [[maybe_unused]] ssize_t n = write(g_fill_fd, "x", 1);
}

// One large read frees enough room for the retried write. The sink is static to keep 64 KiB off
// the stack the handler runs on.
void drain_pipe(int) {
  static char sink[65536];
  [[maybe_unused]] ssize_t n = read(g_drain_fd, sink, sizeof sink);
}

class Interrupted : public ::testing::Test {
protected:
  struct sigaction old_action {};
  void arm(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old_action);
    // The interval stays zero, so the alarm comes once, after 50 ms. Each call to be interrupted
    // needs its own arm().
    struct itimerval it {};
    it.it_value.tv_usec = 50000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  void TearDown() override { sigaction(SIGALRM, &old_action, nullptr); }
};

TEST_F(Interrupted, safe_read_retries_after_eintr) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  g_fill_fd = p.w;
  char c = 0;

  // The fixture is only meaningful when a plain read really is interrupted.
  arm(put_byte);
  errno = 0;
  ASSERT_EQ(read(p.r, &c, 1), -1);
  ASSERT_EQ(errno, EINTR);
  // Takes the handler's byte out again; left in the pipe, it would let the next read finish
  // without being interrupted.
  ASSERT_EQ(read(p.r, &c, 1), 1);

  arm(put_byte);
  c = 0;
  EXPECT_EQ(safe_read(p.r, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(Interrupted, safe_write_retries_after_eintr) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  g_drain_fd = p.r;

  fill_pipe(p.w);
  arm(drain_pipe);
  errno = 0;
  ASSERT_EQ(write(p.w, "y", 1), -1);
  ASSERT_EQ(errno, EINTR);

  // The handler emptied the pipe during the first round, so it has to be filled again for the
  // write to block.
  fill_pipe(p.w);
  arm(drain_pipe);
  EXPECT_EQ(safe_write(p.w, "y", 1), 1);
}

// --- The shared retry loop, driven by a stand-in for read whose failures are scripted:
// Linux itself shortens oversized counts instead of refusing them.

std::vector<size_t> g_counts;
int g_fail_errno;
size_t g_fail_above;

// Does not touch the buffer, which is why the test can pass counts far beyond its one-byte array.
ssize_t scripted_read(int, void *, size_t count) {
  g_counts.push_back(count);
  if (count > g_fail_above) {
    errno = g_fail_errno;
    return -1;
  }
  return static_cast<ssize_t>(count);
}

TEST(SafeRw, oversized_count_refused_with_einval_is_clamped_once) {
  struct Case {
    char const *what;
    size_t count;
    int fail_errno;
    size_t fail_above;
    ssize_t result;
    int result_errno;
    std::vector<size_t> counts;
  };
  constexpr size_t max = 2147475456;
  static_assert(SYS_BUFSIZE_MAX == max);
  // A count above the limit that is refused with EINVAL is tried once more at the limit. SIZE_MAX
  // gives the calls SIZE_MAX, then 2147475456, and the second succeeds. A count already at or
  // below the limit is not retried, which keeps a lasting EINVAL from looping.
  Case const cases[] = {
      {"huge count, EINVAL: retried clamped", SIZE_MAX, EINVAL, max, max, 0, {SIZE_MAX, max}},
      {"one above the limit", max + 1, EINVAL, max, max, 0, {max + 1, max}},
      {"EINVAL at the limit is final", max, EINVAL, 10, -1, EINVAL, {max}},
      {"EINVAL for a small count is final", 100, EINVAL, 10, -1, EINVAL, {100}},
      {"other errors are final", SIZE_MAX, EIO, max, -1, EIO, {SIZE_MAX}},
      {"clamped retry may fail too", SIZE_MAX, EINVAL, 0, -1, EINVAL, {SIZE_MAX, max}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    g_counts.clear();
    g_fail_errno = c.fail_errno;
    g_fail_above = c.fail_above;
    errno = 0;
    char buf[1];
    EXPECT_EQ(safe_rw(scripted_read, 0, static_cast<void *>(buf), c.count), c.result);
    // errno means something only after a failure, so successful rows do not check it.
    if (c.result < 0) {
      EXPECT_EQ(errno, c.result_errno);
    }
    EXPECT_EQ(g_counts, c.counts);
  }
}

TEST(SafeRw, other_failures_come_back_with_errno) {
  Pipe p;
  char c = 0;
  errno = 0;
  // Each end is used in the wrong direction, which the kernel refuses with EBADF without blocking.
  EXPECT_EQ(safe_read(p.w, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(safe_write(p.r, &c, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// --- Whole-count loops.

TEST(FullRead, gathers_short_reads_into_the_whole_count) {
  Pipe p;
  ASSERT_GE(p.r, 0);
  test_support::Child writer([&] {
    close(p.r);
    // Two writes with a pause between them make it likely that the reader gets abc alone first and
    // has to read again.
    bool ok = write(p.w, "abc", 3) == 3;
    usleep(50000);
    ok = ok && write(p.w, "defgh", 5) == 5;
    _exit(ok ? 0 : 1);
  });
  // The parent's copy of the write end must go: a pipe reports end of file only when no writer is
  // left, and the second full_read below would wait forever.
  close(p.w);
  p.w = -1;
  char buf[8] = {};
  // Three bytes come from the first write and three from the second, which leaves gh for the next
  // call.
  EXPECT_EQ(full_read(p.r, buf, 6), 6u);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  // The writer is gone after "gh": a short count at end of file, errno cleared.
  errno = EIO;
  EXPECT_EQ(full_read(p.r, buf, sizeof buf), 2u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(buf, 2), "gh");
  EXPECT_EQ(writer.end().status, 0);
}

TEST(FullRead, failed_read_keeps_its_errno_and_an_empty_request_calls_nothing) {
  Pipe p;
  char buf[4];
  errno = 0;
  // A failure and an empty request both return 0, so errno alone tells them apart.
  EXPECT_EQ(full_read(p.w, buf, sizeof buf), 0u);
  EXPECT_EQ(errno, EBADF);
  // No call at all: a descriptor that would fail is not even tried.
  errno = EIO;
  EXPECT_EQ(full_read(-1, buf, 0), 0u);
  EXPECT_EQ(errno, EIO);
}

TEST(FullWrite, short_count_keeps_the_system_error) {
  // One MiB, well above a pipe's usual capacity, so that the nonblocking write below has to stop
  // partway.
  static char data[1 << 20];
  struct Case {
    char const *what;
    int flags;
    int result_errno;
  };
  Case const cases[] = {
      {"full device: the kernel's own ENOSPC", O_WRONLY, ENOSPC},
      {"descriptor not open for writing", O_RDONLY, EBADF},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    // A write to this device fails with ENOSPC, while opening it read-only gives EBADF before the
    // device is asked at all.
    int fd = open("/dev/full", c.flags);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(full_write(fd, data, 10), 0u);
    EXPECT_EQ(errno, c.result_errno);
    close(fd);
  }

  // A nonblocking pipe takes what fits and then refuses: the total is what it took.
  Pipe p;
  set_nonblocking(p.w, true);
  errno = 0;
  size_t n = full_write(p.w, data, sizeof data);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, sizeof data);
  int pending = 0;
  // Asks the kernel how many bytes wait in the pipe, so the returned total is checked against what
  // really arrived.
  ASSERT_EQ(ioctl(p.r, FIONREAD, &pending), 0);
  EXPECT_EQ(static_cast<size_t>(pending), n);
}

// The C library's write as the support library calls it (linked with --wrap=write): while
// g_takes is not empty, each call is recorded and takes its next entry's bytes at most.
std::vector<size_t> g_takes, g_asked;

} // namespace

// With no entries scripted the call goes straight through, so other tests are unaffected. Each
// entry is used up by one call, and a 0 returns 0 without calling the real write.
VANTLE_WRAP(ssize_t, write, (int fd, void const *buf, size_t count)) {
  if (g_takes.empty())
    return __real_write(fd, buf, count);
  g_asked.push_back(count);
  size_t const take = std::min(count, g_takes.front());
  g_takes.erase(g_takes.begin());
  return take == 0 ? 0 : __real_write(fd, buf, take);
}

namespace {

TEST(FullWrite, kernel_that_takes_a_few_bytes_and_then_none_ends_with_enospc) {
  Pipe p;
  char const data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  g_asked.clear();
  // The loop asks for 10, then 7, then 4 bytes. The last call takes none, which ends it with 6
  // bytes written and ENOSPC, though no call reported an error.
  g_takes = {3, 3, 0};
  errno = 0;
  size_t const n = full_write(p.w, data, sizeof data);
  g_takes.clear();
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(g_asked, (std::vector<size_t>{10, 7, 4}));
  char back[10] = {};
  EXPECT_EQ(read(p.r, back, sizeof back), 6);
  EXPECT_EQ(std::string(back, 6), "012345");
}

TEST(FullWrite, writes_everything_through_a_blocking_pipe) {
  static char data[1 << 18];
  // The pattern repeats only every 256 bytes, so a lost or doubled piece of most lengths shows in
  // the comparison. At 256 KiB the data normally exceeds the pipe's capacity, and the writer has
  // to wait for the reader.
  for (size_t i = 0; i < sizeof data; i++)
    data[i] = static_cast<char>(i * 7);
  Pipe p;
  test_support::Child writer([&] {
    close(p.r);
    _exit(full_write(p.w, data, sizeof data) == sizeof data ? 0 : 1);
  });
  close(p.w);
  p.w = -1;
  // One byte larger than the data, so full_read has to go on to end of file and would also reveal
  // a surplus byte.
  static char back[sizeof data + 1];
  EXPECT_EQ(full_read(p.r, back, sizeof back), sizeof data);
  EXPECT_EQ(memcmp(back, data, sizeof data), 0);
  EXPECT_EQ(writer.end().status, 0);
}

// A write that writes nothing has no errno of its own; no Linux file reports one, so the
// shared loop is driven by a stand-in that accepts a few bytes and then nothing.
std::vector<size_t> g_write_counts;
size_t g_accept_first;

ssize_t scripted_write(int, void const *, size_t count) {
  g_write_counts.push_back(count);
  // Only the first call accepts anything, at most g_accept_first bytes; every later one returns 0.
  size_t n = g_write_counts.size() == 1 ? std::min(count, g_accept_first) : 0;
  return static_cast<ssize_t>(n);
}

TEST(FullRw, transfer_of_nothing_stops_with_the_given_errno) {
  char const data[10] = {};
  struct Case {
    size_t accept_first;
    size_t result;
    std::vector<size_t> counts;
  };
  // In the second row 3 of 10 bytes are taken, the next call asks for the remaining 7 and gets 0,
  // so the result is 3. The errno passed in is reported in both rows.
  Case const cases[] = {
      {0, 0, {10}},
      {3, 3, {10, 7}},
  };
  for (Case const &c : cases) {
    g_write_counts.clear();
    g_accept_first = c.accept_first;
    errno = 0;
    EXPECT_EQ(full_rw(scripted_write, ENOSPC, 1, static_cast<void const *>(data), 10), c.result);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(g_write_counts, c.counts);
  }
  // A count of zero makes no call, and the errno from before stays as it was.
  g_write_counts.clear();
  errno = EIO;
  EXPECT_EQ(full_rw(scripted_write, ENOSPC, 1, static_cast<void const *>(data), 0), 0u);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(g_write_counts.empty());
}

// --- Opening without landing on a standard descriptor.

struct OpenResult {
  int fd;
  int err;
  bool std_open[3];
  mode_t mode;
};

OpenResult observe(int fd) {
  // errno is copied before the probes below, since a closed descriptor makes them overwrite it.
  // The mode stays 0 when the open failed.
  OpenResult r{fd, errno, {}, 0};
  for (int i = 0; i < 3; i++)
    r.std_open[i] = fd_is_open(i);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0)
    r.mode = st.st_mode & 07777;
  return r;
}

TEST_F(SaferOpen, open_safer_never_returns_a_standard_descriptor) {
  make_file("f", "data");
  std::string f = path("f");
  std::string created = path("new");
  char const *fp = f.c_str();
  char const *cp = created.c_str();

  // Descriptors are closed in a child, so the test program keeps its own streams. With 0 free, a
  // plain open would return 0.
  OpenResult r = in_child([fp] {
    close(STDIN_FILENO);
    return observe(open_safer(fp, O_RDONLY));
  });
  EXPECT_GE(r.fd, 3);
  EXPECT_FALSE(r.std_open[0]);
  EXPECT_TRUE(r.std_open[1]);

  r = in_child([cp] {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    // Without a mask, the mode seen on the file is the very one passed in.
    umask(0);
    return observe(open_safer(cp, O_WRONLY | O_CREAT | O_EXCL, 0640));
  });
  EXPECT_GE(r.fd, 3);
  EXPECT_EQ(r.mode, 0640u);
  EXPECT_FALSE(r.std_open[0] || r.std_open[1] || r.std_open[2]);

  // With no room above 2 the descriptor cannot be moved: failure, and 0 stays closed.
  r = in_child([fp] {
    close(STDIN_FILENO);
    // The limit allows numbers 0 to 2 only. The file still opens as 0, but asking for a duplicate
    // from 3 up is refused with EINVAL, and the 0 must then be closed again.
    struct rlimit rl = {3, 3};
    setrlimit(RLIMIT_NOFILE, &rl);
    return observe(open_safer(fp, O_RDONLY));
  });
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_FALSE(r.std_open[0]);

  errno = 0;
  EXPECT_EQ(open_safer(path("missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SaferOpen, proc_fd_name_leads_to_the_open_file) {
  make_file("f", "data");
  int fd = open(path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat by_name, by_fd;
  ASSERT_EQ(fstat(fd, &by_fd), 0);
  std::string const expected = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_EQ(std::string(proc_fd_name(fd).text), expected);
  // stat follows the link to the open file, so the inode must match. The comparison is left out
  // where /proc is not available.
  if (::stat(expected.c_str(), &by_name) == 0) {
    EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
  }
  close(fd);
}

TEST_F(SaferOpen, open_safer_gives_an_unnamed_file_its_mode) {
  std::string const dir = path(".");
  char const *dp = dir.c_str();
  OpenResult r = in_child([dp] {
    close(STDIN_FILENO);
    umask(0);
    // O_TMPFILE takes a directory and needs a mode although O_CREAT is not given; a mode dropped
    // on the way would show here.
    return observe(open_safer(dp, O_WRONLY | O_TMPFILE, 0604));
  });
  if (r.fd < 0 && r.err == EOPNOTSUPP)
    GTEST_SKIP() << "this file system makes no unnamed files";
  EXPECT_GE(r.fd, 3);
  EXPECT_EQ(r.mode, 0604u);
  EXPECT_FALSE(r.std_open[0]);
}

TEST(FdSafer, moves_only_standard_descriptors) {
  for (int target = 0; target < 3; target++) {
    SCOPED_TRACE(target);
    OpenResult r = in_child([target] {
      // open returns the lowest free number, so closing the target makes the next file land on it,
      // provided the lower ones are open.
      close(target);
      int fd = open("/dev/null", O_RDONLY);
      // The -2 separates a setup that did not reach the target from a failed fd_safer, which gives
      // -1.
      if (fd != target)
        return OpenResult{-2, 0, {}, 0};
      return observe(fd_safer(fd));
    });
    EXPECT_GE(r.fd, 3);
    EXPECT_FALSE(r.std_open[target]);
  }

  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  // Numbers from 3 up and a failed open's -1 both pass through with errno untouched, so the result
  // of open can be handed over directly.
  errno = EIO;
  EXPECT_EQ(fd_safer(fd), fd);
  EXPECT_TRUE(fd_is_open(fd));
  close(fd);
  EXPECT_EQ(fd_safer(-1), -1);
  EXPECT_EQ(errno, EIO);

  // A failed move still closes the standard descriptor and reports the duplication's errno.
  OpenResult r = in_child([] {
    struct rlimit rl = {3, 3};
    setrlimit(RLIMIT_NOFILE, &rl);
    return observe(fd_safer(STDIN_FILENO));
  });
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_FALSE(r.std_open[0]);
}

TEST(DupSafer, takes_the_lowest_free_descriptor_from_three) {
  struct Result {
    int lowest_free, fd;
    bool stdin_open;
  };
  Result r = in_child([] {
    close(STDIN_FILENO);
    int lowest_free = 3;
    // Looks for the first closed number instead of assuming 3, because the test program may
    // already hold descriptors above the standard ones.
    while (fd_is_open(lowest_free))
      lowest_free++;
    int fd = dup_safer(STDOUT_FILENO);
    return Result{lowest_free, fd, fd_is_open(STDIN_FILENO)};
  });
  EXPECT_EQ(r.fd, r.lowest_free);
  EXPECT_FALSE(r.stdin_open);
  errno = 0;
  EXPECT_EQ(dup_safer(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
