#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ends a child that could not become the program, saying why on its standard error, so
// that a test shows the cause and not only the status.
[[noreturn]] void child_fails(char const *what, int status) {
  std::string const line = std::string("harness: ") + what + ": " + strerror(errno) + "\n";
  (void)!write(2, line.data(), line.size());
  _exit(status);
}

// With VANTLE_E2E_TRANSCRIPT naming a directory, each run's arguments, status and output are
// appended to a file there named for the test, the scratch directory's name written as
// "<dir>", so that two builds can be compared over every scenario with diff -r.
void append_transcript(std::string const &dir, std::vector<std::string> const &args,
                       RunResult const &r) {
  char const *where = getenv("VANTLE_E2E_TRANSCRIPT");
  if (where == nullptr || *where == '\0')
    return;
  auto const *test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string file = std::string(test->test_suite_name()) + "." + test->name();
  std::replace(file.begin(), file.end(), '/', '_');
  std::string const name = std::string(where) + "/" + file;
  auto scrub = [&](std::string s) {
    for (size_t at; (at = s.find(dir)) != std::string::npos;)
      s.replace(at, dir.size(), "<dir>");
    return s;
  };
  std::string text = "$";
  for (auto const &a : args)
    text += " " + scrub(a);
  text += "\nstatus " + std::to_string(r.status) + "\n--- stdout\n" + scrub(r.out) +
          "--- stderr\n" + scrub(r.err) + "---\n";
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0)
    return;
  if (write(fd, text.data(), text.size()) < 0) {
    // A lost transcript shows as a difference; the test itself goes on.
  }
  close(fd);
}

// How long one run may take before it is taken for hung: far beyond any run of the suite,
// within the time limit of a test.
constexpr int RUN_TIME_LIMIT_MS = 90'000;

// Waits until the child PID has ended (without reaping it); false when it is still running
// after RUN_TIME_LIMIT_MS. A host without descriptors for processes waits as long as it takes.
bool await_end(pid_t pid) {
  int const fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0)
    return true;
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, RUN_TIME_LIMIT_MS)) < 0 && errno == EINTR) {
  }
  close(fd);
  return n != 0;
}

} // namespace

std::string slurp(std::string const &name) {
  std::string s;
  int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0)
    return s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, n);
  close(fd);
  return s;
}

Companion::Companion(std::function<void()> const &body) {
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
      _exit(126);
    signal(SIGPIPE, SIG_IGN);
    body();
    _exit(0);
  }
  // The child's own group also takes any process the body starts.
  if (pid_ > 0)
    setpgid(pid_, pid_);
}

Companion::~Companion() {
  if (pid_ <= 0)
    return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void E2E::SetUp() {
  std::string tmpl = needs::temp_dir() + "/vantle-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << strerror(errno);
  dir_ = tmpl;
  // Runs as nobody must be able to work here.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
}

void E2E::TearDown() {
  // Undo any restrictive modes a test left behind, so that removal can proceed.
  shell("chmod -R u+rwx . 2>/dev/null; umount -l mnt 2>/dev/null; true");
  needs::kernel_remove_tree(dir_);
}

bool have_locale(char const *name) {
  locale_t loc = newlocale(LC_ALL_MASK, name, nullptr);
  if (loc == nullptr)
    return false;
  freelocale(loc);
  return true;
}

std::string error_text(int errnum, char const *locale) {
  locale_t loc = newlocale(LC_ALL_MASK, locale, nullptr);
  if (loc == nullptr)
    return strerror(errnum);
  std::string text = strerror_l(errnum, loc);
  freelocale(loc);
  return text;
}

RunOptions with_faults(std::vector<std::string> faults, RunOptions opts) {
  opts.env = std::move(faults);
  opts.env.push_back("LD_PRELOAD=" VANTLE_SHIM);
  // A sanitized program would refuse a library loaded ahead of its run-time.
  opts.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return opts;
}

RunResult E2E::run(std::vector<std::string> const &args, RunOptions const &opts) {
  std::string const out_name = dir_ + ".out";
  std::string const err_name = dir_ + ".err";

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  // The suite run again on the fallbacks of the calls that not every system has.
  if (getenv("VANTLE_E2E_HOST_FALLBACKS") != nullptr)
    for (char const *e : {"VANTLE_SHIM_HOST_FALLBACKS=1", "LD_PRELOAD=" VANTLE_SHIM,
                          "ASAN_OPTIONS=verify_asan_link_order=0"})
      env.push_back(e);
  for (auto const &e : opts.env) {
    // An entry replaces a base entry of the same name.
    std::string const name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](std::string const &b) { return b.compare(0, name.size(), name) == 0; });
    env.push_back(e);
  }

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(opts.argv0.c_str()));
  for (auto const &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (auto const &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  std::string const cwd = opts.cwd.empty() ? dir_ : dir_ + "/" + opts.cwd;

  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The run and whatever it starts share a group of their own, which a run that never
    // ends is killed by; the run also dies with the test.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = open("/dev/null", O_RDONLY);
    int out = opts.stdout_full ? open("/dev/full", O_WRONLY)
                               : open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        opts.one_stream ? dup(out) : open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    close(in);
    close(out);
    close(err);
    if (opts.stdout_closed)
      close(1);
    if (chdir(cwd.c_str()) != 0)
      child_fails("cannot enter the working directory", 126);
    if (opts.as_nobody && !needs::become_nobody())
      child_fails("cannot become nobody", 126);
    if (opts.sigchld_ignored)
      signal(SIGCHLD, SIG_IGN);
    if (opts.file_size_limit >= 0) {
      struct rlimit const lim = {static_cast<rlim_t>(opts.file_size_limit),
                                 static_cast<rlim_t>(opts.file_size_limit)};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
        child_fails("cannot limit the file size", 126);
    }
    if (opts.process_limit >= 0) {
      struct rlimit const lim = {static_cast<rlim_t>(opts.process_limit),
                                 static_cast<rlim_t>(opts.process_limit)};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0)
        child_fails("cannot limit the processes", 126);
    }
    execve(opts.program.empty() ? VANTLE_PROGRAM : opts.program.c_str(), argv.data(), envp.data());
    child_fails("cannot execute the program", 127);
  }
  RunResult r{-1, {}, {}};
  int status;
  if (pid > 0) {
    setpgid(pid, pid);
    bool const ended = await_end(pid);
    if (!ended)
      kill(-pid, SIGKILL);
    if (waitpid(pid, &status, 0) == pid)
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_TRUE(ended) << "the run did not end within " << RUN_TIME_LIMIT_MS / 1000
                       << " s and was killed";
  }
  if (!opts.stdout_full)
    r.out = slurp(out_name);
  r.err = slurp(err_name);
  unlink(out_name.c_str());
  unlink(err_name.c_str());
  append_transcript(dir_, args, r);
  return r;
}

void E2E::write_file(std::string const &name, std::string const &content, mode_t mode) {
  std::string const p = path(name);
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << p << ": " << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

std::string E2E::read_file(std::string const &name) {
  return slurp(path(name));
}

void E2E::make_dir(std::string const &name, mode_t mode) {
  ASSERT_EQ(mkdir(path(name).c_str(), mode), 0) << name << ": " << strerror(errno);
  ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
}

void E2E::make_symlink(std::string const &target, std::string const &name) {
  ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0) << name << ": " << strerror(errno);
}

bool E2E::exists(std::string const &name) {
  struct stat st;
  return ::lstat(path(name).c_str(), &st) == 0;
}

struct stat E2E::lstat_of(std::string const &name) {
  struct stat st {};
  EXPECT_EQ(needs::kernel_lstat(path(name).c_str(), &st), 0) << name << ": " << strerror(errno);
  return st;
}

std::vector<std::string> E2E::hidden_entries(std::string const &name) {
  std::vector<std::string> found;
  DIR *d = opendir(path(name).c_str());
  if (d == nullptr) {
    ADD_FAILURE() << name << ": " << strerror(errno);
    return found;
  }
  while (struct dirent const *e = readdir(d)) {
    std::string const n = e->d_name;
    if (n[0] == '.' && n != "." && n != "..")
      found.push_back(n);
  }
  closedir(d);
  return found;
}

int E2E::shell(std::string const &command) {
  std::string const line = "cd '" + dir_ + "' && " + command;
  // The command works on the files as the kernel has them, as the program does: a library
  // preloaded into the test (one that fakes root) would answer from its own records, which
  // go wrong where the program reused an inode they remember.
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
      envp.push_back(*e);
  envp.push_back(nullptr);
  char const *argv[] = {"sh", "-c", line.c_str(), nullptr};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execve("/bin/sh", const_cast<char **>(argv), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0)
    return -1;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
