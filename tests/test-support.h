// Helpers shared by the unit tests: work in a forked child, captured standard error, the
// identity of nobody, scratch directories, files with holes, and what files and
// directories hold.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>

#include "needs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace test_support {

// The user and group ID of nobody.
inline constexpr uid_t nobody_id = needs::nobody_id;
using needs::temp_dir;

using needs::become_nobody;

// Runs FN in a forked child, so that it may change its identity, descriptors or limits,
// and hands back the record it returns.
template <typename F> auto in_child(F fn) {
  using R = decltype(fn());
  static_assert(std::is_trivially_copyable_v<R>);
  R result{};
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    R r = fn();
    _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
  }
  close(fds[1]);
  ssize_t got = read(fds[0], &result, sizeof result);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof result));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return result;
}

// Runs MAKE in a forked child, which then waits to be ended (what MAKE made is never
// dropped there); once MAKE has returned true, runs BEFORE here, sends the child SIG and
// returns its wait status, for a test of what a signal leaves. A child whose MAKE fails is
// killed and the test fails; -1 when no child could be started.
template <typename Make, typename Before> int killed_once_ready(Make make, Before before, int sig) {
  int tell[2];
  if (pipe(tell) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return -1;
  }
  pid_t const pid = fork();
  if (pid == 0) {
    close(tell[0]);
    if (!make() || write(tell[1], "x", 1) != 1)
      _exit(2);
    for (;;)
      pause();
  }
  close(tell[1]);
  char c;
  bool const ready = pid > 0 && read(tell[0], &c, 1) == 1;
  close(tell[0]);
  if (ready)
    before();
  int status = -1;
  if (pid > 0) {
    kill(pid, ready ? sig : SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  EXPECT_TRUE(ready) << "the child could not make what it was to make";
  return status;
}

// Everything that can still be read from FD, up to its end.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The whole content of the file NAME; empty when it cannot be opened.
inline std::string text_of(std::string const &name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text = fd < 0 ? std::string() : read_all(fd);
  if (fd >= 0)
    close(fd);
  return text;
}

// The names in the directory DIR other than "." and "..", sorted.
inline std::vector<std::string> entries_of(std::string const &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent const *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What FN writes to standard error, which is restored afterwards.
template <typename F> std::string capture_stderr(F fn) {
  std::string templ = temp_dir() + "/test-stderr-XXXXXX";
  int fd = mkstemp(templ.data());
  if (fd < 0)
    return "<no capture file>";
  unlink(templ.c_str());
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  lseek(fd, 0, SEEK_SET);
  std::string out = read_all(fd);
  close(fd);
  return out;
}

// Whether the names A and B both exist and are the same file.
inline bool same_file(char const *a, char const *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Makes a fresh directory named PREFIX followed by six random characters in the temporary
// directory (temp_dir()); empty on failure. A PREFIX starting with "/tmp/" is read the same
// way, so that callers written for /tmp follow TMPDIR too.
inline std::string make_scratch_dir(std::string_view prefix) {
  if (prefix.starts_with("/tmp/"))
    prefix.remove_prefix(5);
  std::string templ = temp_dir() + "/" + std::string(prefix) + "XXXXXX";
  return mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

// Removes ROOT and everything below it without following symbolic links; true on success.
inline bool remove_tree(std::string const &root) {
  return needs::kernel_remove_tree(root);
}

// A file of SIZE bytes with the given (offset, bytes) written into it; the rest is hole
// where the file system keeps holes.
struct Layout {
  char const *what;
  off_t size;
  std::vector<std::pair<off_t, std::string>> writes;
};

// Creates the file PATH, open for reading and writing, as L lays it out and synced so that
// its extents are settled; returns its descriptor (the caller closes it), or -1.
inline int make_layout(std::string const &path, Layout const &l) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, l.size), 0);
  for (auto const &[at, data] : l.writes)
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(fsync(fd), 0);
  return fd;
}

// The whole content of the file open on FD, read from offset 0.
inline std::string contents(int fd) {
  struct stat st;
  fstat(fd, &st);
  std::string s(st.st_size, '\0');
  EXPECT_EQ(pread(fd, s.data(), s.size(), 0), st.st_size);
  return s;
}

// A fixture with a fresh scratch directory DIR, removed with everything in it when the test
// ends; a test that skipped before making it leaves nothing to remove.
class ScratchDirTest : public ::testing::Test {
protected:
  // Makes DIR, PREFIX and six random characters, and when ENTER makes it the working
  // directory (left for "/" at the end). False when either fails.
  [[nodiscard]] bool make_scratch(std::string_view prefix, bool enter = false) {
    dir = make_scratch_dir(prefix);
    if (dir.empty())
      return false;
    entered_ = enter && chdir(dir.c_str()) == 0;
    return entered_ == enter;
  }
  void TearDown() override {
    if (dir.empty())
      return;
    if (entered_) {
      EXPECT_EQ(chdir("/"), 0);
    }
    EXPECT_TRUE(remove_tree(dir));
  }
  std::string dir;

private:
  bool entered_ = false;
};

// Files laid out in a fresh scratch directory named PREFIX and six random characters,
// removed with everything in it when the test ends.
class LayoutTest : public ::testing::Test {
protected:
  explicit LayoutTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir = make_scratch_dir(prefix_);
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { EXPECT_TRUE(remove_tree(dir)); }
  // The file NAME in the scratch directory laid out as L (make_layout).
  int make(std::string const &name, Layout const &l) { return make_layout(dir + "/" + name, l); }
  // A new empty file NAME, open for reading and writing; -1 on failure.
  int create(std::string const &name) {
    return open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  std::string dir;

private:
  std::string prefix_;
};

} // namespace test_support
