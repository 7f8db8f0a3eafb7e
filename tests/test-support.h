// Helpers shared by the unit tests: forked children and work done in them, captured
// standard error, the identity of nobody, scratch directories, files made with a content
// and mode, files with holes, what files and directories hold, the options record of a
// run, the strip program as a run finds it, and the locales reports are checked in.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>

#include "copy.h"
#include "diagnostics.h"
#include "needs.h"
#include "strip-program.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libintl.h>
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

// Everything that can still be read from FD, up to its end; a read a signal interrupts is
// made again.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
  return text;
}

// How a forked child ended, and what it wrote to standard error where that was captured.
struct ChildEnd {
  int status = -1; // its exit status; -1 when it did not exit
  int signal = 0;  // the signal that ended it; 0 when it exited
  std::string err;
};

// Where a child's standard error goes: to the test's own, or into ChildEnd::err.
enum class ChildStderr { KEEP, CAPTURE };

// A child process forked to run a body beside the test. end() waits for it once; a child
// still running when the object goes is killed and reaped, so that none outlives its test.
class Child {
public:
  // Writes out what the standard streams hold (so that the child cannot write it again)
  // and forks a child that runs BODY, then exit(0) so that its at-exit routines run; BODY
  // may end the child itself. A failed fork adds a failure; end() then says status -1.
  template <typename F> explicit Child(F body, ChildStderr err = ChildStderr::KEEP) {
    int fds[2] = {-1, -1};
    if (err == ChildStderr::CAPTURE && pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (fds[1] >= 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        if (fds[1] != STDERR_FILENO)
          close(fds[1]);
      }
      body();
      exit(0);
    }
    int const e = errno;
    if (fds[1] >= 0)
      close(fds[1]);
    err_fd_ = fds[0];
    if (pid_ < 0)
      ADD_FAILURE() << "fork: " << strerror(e);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)end();
    }
    if (err_fd_ >= 0)
      close(err_fd_);
  }
  Child(Child const &) = delete;
  Child &operator=(Child const &) = delete;

  // Sends the child SIG, unless it has been waited for already.
  void send(int sig) const {
    if (pid_ > 0)
      kill(pid_, sig);
  }

  // Reads the child's standard error up to its end where it is captured, then waits for
  // the child and says how it ended.
  [[nodiscard]] ChildEnd end() {
    ChildEnd result;
    if (err_fd_ >= 0) {
      result.err = read_all(err_fd_);
      close(err_fd_);
      err_fd_ = -1;
    }
    if (pid_ <= 0)
      return result;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (got < 0) {
      ADD_FAILURE() << "waitpid: " << strerror(errno);
      return result;
    }
    if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      result.signal = WTERMSIG(status);
    return result;
  }

private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
};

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
  Child child([&] {
    close(fds[0]);
    R r = fn();
    _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
  });
  close(fds[1]);
  ssize_t got = read(fds[0], &result, sizeof result);
  close(fds[0]);
  ChildEnd const end = child.end();
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof result));
  EXPECT_EQ(end.status, 0) << (end.signal != 0 ? "killed by signal " + std::to_string(end.signal)
                                               : std::string("exited"));
  return result;
}

// Ends a step that waits for what never comes within SECONDS, so that it fails the test
// instead of hanging it: a call blocked then is interrupted (EINTR) and the test goes on to
// fail and clean up; a process still in the scope SECONDS later ends by SIGALRM.
class Deadline {
public:
  explicit Deadline(unsigned seconds) {
    seconds_ = seconds;
    struct sigaction sa {};
    sa.sa_handler = expired;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &saved_);
    alarm(seconds);
  }
  ~Deadline() {
    alarm(0);
    sigaction(SIGALRM, &saved_, nullptr);
  }
  Deadline(Deadline const &) = delete;
  Deadline &operator=(Deadline const &) = delete;

private:
  static void expired(int) {
    // The second expiry: the process did not come back from what it was doing.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(seconds_);
  }
  static inline unsigned seconds_ = 0;
  struct sigaction saved_ {};
};

// Runs MAKE in a forked child, which then waits to be ended (what MAKE made is never
// dropped there); once MAKE has returned true, runs BEFORE here, sends the child SIG and
// says how the child ended, for a test of what a signal leaves. A child whose MAKE fails
// fails the test.
template <typename Make, typename Before>
ChildEnd killed_once_ready(Make make, Before before, int sig) {
  int tell[2];
  if (pipe(tell) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  Child child([&] {
    close(tell[0]);
    if (!make() || write(tell[1], "x", 1) != 1)
      _exit(2);
    for (;;)
      pause();
  });
  close(tell[1]);
  char c;
  ssize_t got;
  while ((got = read(tell[0], &c, 1)) < 0 && errno == EINTR) {
  }
  close(tell[0]);
  EXPECT_EQ(got, 1) << "the child could not make what it was to make";
  if (got == 1) {
    before();
    child.send(sig);
  }
  return child.end();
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

// Makes NAME, new or emptied, hold CONTENT with exactly MODE (the umask aside). False when
// any step fails.
[[nodiscard]] inline bool make_file(std::string const &name, std::string_view content,
                                    mode_t mode = 0644) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool const ok =
      write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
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

// Whether DIR is a name make_scratch_dir gives: an entry of its own directly inside the
// temporary directory, neither that directory itself nor anything above or below it.
inline bool is_scratch_dir_name(std::string_view dir) {
  std::string const parent = temp_dir() + "/";
  if (!dir.starts_with(parent))
    return false;
  std::string_view const name = dir.substr(parent.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == name.npos;
}

// Removes the scratch directory DIR with everything in it (remove_tree); false, with
// nothing removed, when DIR is not a name make_scratch_dir gives.
inline bool remove_scratch_dir(std::string const &dir) {
  return is_scratch_dir_name(dir) && remove_tree(dir);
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

// A locale that reports are checked in, with the quotation marks around a name there.
struct ReportLocale {
  char const *name;
  char const *open, *close;
};

// The C locale, its UTF-8 form, and a locale the program's messages are translated for.
inline constexpr ReportLocale report_locales[] = {
    {"C", "'", "'"}, {"C.UTF-8", "\u2018", "\u2019"}, {"de_DE.UTF-8", "\u201e", "\u201c"}};

// While it lives, the process speaks the locale NAME, with the program's messages from the
// catalogues of the build tree; the locale, the text domain and LANGUAGE come back
// afterwards. Tests linked with the unit-test targets know where the catalogues are.
class SpeakingLocale {
public:
  explicit SpeakingLocale(char const *name) : saved_(setlocale(LC_ALL, nullptr)) {
    if (char const *language = getenv("LANGUAGE")) {
      saved_language_ = language;
      had_language_ = true;
      unsetenv("LANGUAGE");
    }
    saved_domain_ = textdomain(nullptr);
    if (setlocale(LC_ALL, name) == nullptr) {
      refusal_ = std::string("the ") + name + " locale is not installed";
      return;
    }
    std::string const catalogues = VANTLE_CATALOGUE_DIR;
    if (strncmp(name, "de_", 3) == 0 &&
        access((catalogues + "/de/LC_MESSAGES/tolvane.mo").c_str(), R_OK) != 0)
      refusal_ = "the message catalogues were not built";
    bindtextdomain("tolvane", catalogues.c_str());
    textdomain("tolvane");
  }
  ~SpeakingLocale() {
    textdomain(saved_domain_.c_str());
    setlocale(LC_ALL, saved_.c_str());
    if (had_language_)
      setenv("LANGUAGE", saved_language_.c_str(), 1);
  }
  SpeakingLocale(SpeakingLocale const &) = delete;
  SpeakingLocale &operator=(SpeakingLocale const &) = delete;

  // Why the locale or its translations cannot be had here; empty when they can.
  std::string const &refusal() const { return refusal_; }

private:
  std::string saved_, saved_domain_, saved_language_, refusal_;
  bool had_language_ = false;
};

// Runs FN(L) for each of the report locales L, with the process speaking it; a locale that
// this machine lacks is left out, and the test then skipped, naming it, once the others ran.
template <typename F> void in_report_locales(F fn) {
  std::string skipped;
  for (ReportLocale const &l : report_locales) {
    SpeakingLocale const speak(l.name);
    if (!speak.refusal().empty()) {
      skipped += " " + std::string(l.name) + " (" + speak.refusal() + ")";
      continue;
    }
    SCOPED_TRACE(l.name);
    fn(l);
  }
  if (!skipped.empty())
    GTEST_SKIP() << "not checked in" << skipped;
}

// NAME in the quotation marks of L.
inline std::string quoted(ReportLocale const &l, std::string const &name) {
  return l.open + name + l.close;
}

// The strip program NAME as a run finds it from the working directory, given up with the
// record.
class FoundStripProgram {
public:
  explicit FoundStripProgram(char const *name) { find_strip_program(name, nullptr, 022, &command); }
  ~FoundStripProgram() {
    free(command.path);
    if (command.fd >= 0)
      close(command.fd);
  }
  FoundStripProgram(FoundStripProgram const &) = delete;
  FoundStripProgram &operator=(FoundStripProgram const &) = delete;

  strip_command command;
};

// A fixture with a fresh scratch directory DIR, removed with everything in it when the test
// ends; a test that skipped before making it leaves nothing to remove.
class ScratchDirTest : public ::testing::Test {
protected:
  // Makes DIR, PREFIX and six random characters, and when ENTER makes it the working
  // directory (left at the end for the one it was entered from, or "/" where that cannot
  // be held). False when either fails.
  [[nodiscard]] bool make_scratch(std::string_view prefix, bool enter = false) {
    dir = make_scratch_dir(prefix);
    if (dir.empty() || !enter)
      return !dir.empty();
    left_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    entered_ = chdir(dir.c_str()) == 0;
    return entered_;
  }
  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(left_ >= 0 ? fchdir(left_) : chdir("/"), 0);
    }
    if (left_ >= 0)
      close(left_);
    left_ = -1;
    entered_ = false;
    if (!dir.empty()) {
      EXPECT_TRUE(remove_scratch_dir(dir)) << dir;
    }
  }
  std::string dir;

private:
  int left_ = -1;
  bool entered_ = false;
};

// A scratch directory and the options record of a run that places files there, as the
// program's profile with mode 0644.
class PlacementTest : public ScratchDirTest {
protected:
  // Names the reports PROGRAM, makes DIR from PREFIX and fills X. False when DIR cannot be
  // made.
  [[nodiscard]] bool start(char const *program, std::string_view prefix) {
    set_program_name(program);
    cp_option_init(&x);
    x.mode = 0644;
    return make_scratch(prefix);
  }
  cp_options x;
};

// Files laid out in a fresh scratch directory named PREFIX and six random characters,
// removed with everything in it when the test ends.
class LayoutTest : public ScratchDirTest {
protected:
  explicit LayoutTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override { ASSERT_TRUE(make_scratch(prefix_)); }
  // The file NAME in the scratch directory laid out as L (make_layout).
  int make(std::string const &name, Layout const &l) { return make_layout(dir + "/" + name, l); }
  // A new empty file NAME, open for reading and writing; -1 on failure.
  int create(std::string const &name) {
    return open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }

private:
  std::string prefix_;
};

} // namespace test_support
