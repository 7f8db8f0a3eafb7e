#include "strip-program.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics.h"
#include "gettext.h"
#include "host.h"
#include "pending-signals.h"
#include "xalloc.h"

namespace {

// "cannot run NAME": the strip program, as the caller named it, could not be started.
void report_cannot_run(int err, struct strip_command const *cmd) {
  error(0, err, _("cannot run %s"), cmd->given);
}

// "strip process terminated abnormally": the file was not stripped.
void report_not_stripped() {
  error(0, 0, _("strip process terminated abnormally"));
}

// Whether execlp, having failed to run a file of PATH with ERR, tries the next directory.
bool search_goes_on(int err) {
  return err == EACCES || err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV ||
         err == ETIMEDOUT;
}

// Whether the kernel would run FILE: a regular file that this process may execute. False
// with errno set as an exec of it would fail.
bool executable(char const *file) {
  struct stat st;
  if (stat(file, &st) != 0)
    return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return false;
  }
  return faccessat(AT_FDCWD, file, X_OK, AT_EACCESS) == 0;
}

// FILE as an absolute name: joined to the working directory's when relative. Null with
// errno set when the working directory has no name (removed, or out of reach) or the whole
// would be too long to run.
char *absolute_name(char const *file) {
  if (file[0] == '/')
    return xstrdup(file);
  char *cwd = getcwd(nullptr, 0);
  if (cwd == nullptr)
    return nullptr;
  size_t const cwd_len = strlen(cwd);
  size_t const file_len = strlen(file);
  bool const slash = cwd_len == 0 || cwd[cwd_len - 1] != '/';
  if (PATH_MAX <= cwd_len + slash + file_len) {
    free(cwd);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  char *name = xcharalloc(cwd_len + slash + file_len + 1);
  memcpy(name, cwd, cwd_len);
  if (slash)
    name[cwd_len] = '/';
  memcpy(name + cwd_len + slash, file, file_len + 1);
  free(cwd);
  return name;
}

// Keeps FILE, as found from the working directory, in *FOUND: by its absolute name, else
// by a descriptor.
void keep(char const *file, struct strip_command *found) {
  found->path = absolute_name(file);
  if (found->path != nullptr)
    return;
  found->fd = open_path(AT_FDCWD, file, 0);
  if (found->fd < 0)
    found->err = errno;
}

// Runs FILE as execlp runs an executable that is no program the kernel knows: as a script
// of the shell. Returns only on failure, with errno set.
void run_as_script(char const *file, char const *name) {
  char const *argv[] = {"/bin/sh", file, name, nullptr};
  execv("/bin/sh", const_cast<char **>(argv));
}

// In the child: becomes the program on NAME, inside the directory open on DIR, with the
// caller's umask. Never returns.
[[noreturn]] void become_program(struct strip_command const *cmd, int dir, char const *name) {
  umask(cmd->umask);
  char const *argv[] = {cmd->given, name, nullptr};
  if (fchdir(dir) == 0) {
    if (cmd->path != nullptr) {
      execv(cmd->path, const_cast<char **>(argv));
      if (errno == ENOEXEC)
        run_as_script(cmd->path, name);
    } else if (fcntl(cmd->fd, F_SETFD, 0) == 0) {
      // The descriptor stays open in the program: a script's interpreter reads it by that.
      fexecve(cmd->fd, const_cast<char **>(argv), environ);
      if (errno == ENOEXEC) {
        char by_fd[32];
        snprintf(by_fd, sizeof by_fd, "/dev/fd/%d", cmd->fd);
        run_as_script(by_fd, name);
      }
    }
  }
  // The parent closes the standard streams and reports their errors; the child must not
  // report them a second time through the at-exit routines.
  report_cannot_run(errno, cmd);
  _exit(EXIT_FAILURE);
}

} // namespace

void find_strip_program(char const *name, char const *path_var, mode_t caller_umask,
                        struct strip_command *found) {
  *found = strip_command{};
  found->given = name;
  found->umask = caller_umask;
  if (name[0] == '\0') {
    found->err = ENOENT;
    return;
  }
  if (strchr(name, '/') != nullptr) {
    keep(name, found);
    return;
  }
  char *default_list = nullptr;
  if (path_var == nullptr) {
    size_t const n = confstr(_CS_PATH, nullptr, 0);
    default_list = xcharalloc(n != 0 ? n : 1);
    default_list[0] = '\0';
    if (n != 0)
      confstr(_CS_PATH, default_list, n);
    path_var = default_list;
  }
  size_t const name_len = strlen(name);
  char *candidate = xcharalloc(strlen(path_var) + 1 + name_len + 1);
  bool refused = false;
  int err = ENOENT;
  for (char const *entry = path_var;;) {
    char const *end = strchrnul(entry, ':');
    // An empty entry is the working directory: the name alone.
    size_t len = static_cast<size_t>(end - entry);
    memcpy(candidate, entry, len);
    if (len != 0)
      candidate[len++] = '/';
    memcpy(candidate + len, name, name_len + 1);
    if (executable(candidate)) {
      keep(candidate, found);
      err = 0;
      break;
    }
    err = errno;
    if (!search_goes_on(err)) {
      refused = false;
      break;
    }
    refused = refused || err == EACCES;
    if (*end == '\0')
      break;
    entry = end + 1;
  }
  if (found->path == nullptr && found->fd < 0 && found->err == 0)
    found->err = refused ? EACCES : err;
  free(candidate);
  free(default_list);
}

bool run_strip(struct strip_command const *cmd, int dir, char const *name) {
  // The child would write out whatever is still buffered here a second time; a report of
  // a program not found comes after it too, where the child's would.
  fflush(stdout);
  if (cmd->err != 0) {
    report_cannot_run(cmd->err, cmd);
    report_not_stripped();
    return false;
  }

  // The handler must know of the child from its first moment: a signal in between would
  // leave it running.
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  pid_t const pid = fork();
  if (pid == 0) {
    pending_signals::leave_to_parent();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    become_program(cmd, dir, name);
  }
  int const fork_errno = errno;
  if (pid > 0)
    pending_signals::arm_child(pid);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    error(0, fork_errno, _("fork system call failed"));
    return false;
  }

  // Waited for before it is reaped: until then its ID cannot pass to another process,
  // which the handler would kill.
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  pending_signals::disarm_child();
  int status;
  pid_t r;
  do
    r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    error(0, errno, _("waiting for strip"));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report_not_stripped();
    return false;
  }
  return true;
}
