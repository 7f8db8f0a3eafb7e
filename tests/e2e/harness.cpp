#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string slurp(char const *name) {
  std::string s;
  int fd = open(name, O_RDONLY);
  if (fd < 0)
    return s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    s.append(buf, n);
  close(fd);
  return s;
}

int remove_entry(char const *name, struct stat const *, int, struct FTW *) {
  return remove(name);
}

} // namespace

void E2E::SetUp() {
  char tmpl[] = "/tmp/vantle-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr) << strerror(errno);
  dir_ = tmpl;
  // Runs as nobody must be able to work here.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
}

void E2E::TearDown() {
  // Undo any restrictive modes a test left behind, so that removal can proceed.
  shell("chmod -R u+rwx . 2>/dev/null; umount -l mnt 2>/dev/null; true");
  nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

RunResult E2E::run(std::vector<std::string> const &args, RunOptions const &opts) {
  std::string const out_name = dir_ + ".out";
  std::string const err_name = dir_ + ".err";

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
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
    int in = open("/dev/null", O_RDONLY);
    int out = opts.stdout_full ? open("/dev/full", O_WRONLY)
                               : open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(126);
    close(in);
    close(out);
    close(err);
    if (opts.stdout_closed)
      close(1);
    if (chdir(cwd.c_str()) != 0)
      _exit(126);
    if (opts.as_nobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      _exit(126);
    if (opts.sigchld_ignored)
      signal(SIGCHLD, SIG_IGN);
    if (opts.file_size_limit >= 0) {
      struct rlimit const lim = {static_cast<rlim_t>(opts.file_size_limit),
                                 static_cast<rlim_t>(opts.file_size_limit)};
      signal(SIGXFSZ, SIG_IGN);
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
        _exit(126);
    }
    if (opts.process_limit >= 0) {
      struct rlimit const lim = {static_cast<rlim_t>(opts.process_limit),
                                 static_cast<rlim_t>(opts.process_limit)};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0)
        _exit(126);
    }
    execve(VANTLE_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  RunResult r{-1, {}, {}};
  int status;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!opts.stdout_full)
    r.out = slurp(out_name.c_str());
  r.err = slurp(err_name.c_str());
  unlink(out_name.c_str());
  unlink(err_name.c_str());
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
  return slurp(path(name).c_str());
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
  EXPECT_EQ(::lstat(path(name).c_str(), &st), 0) << name << ": " << strerror(errno);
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
  int status = system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
