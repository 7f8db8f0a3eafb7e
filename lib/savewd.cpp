#include "savewd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics.h"
#include "gettext.h"
#include "host.h"
#include "quotearg.h"
#include "safe-io.h"

namespace {

constexpr char module_name[] = "lib/savewd";

// Bumped by every new record and every change of the working directory made here.
unsigned long epoch;

bool is_absolute(char const *name) {
  return name[0] == '/';
}

// Enters DIR only if it is a directory and not a symbolic link. Returns 0 or -1 with errno.
int chdir_no_follow(char const *dir) {
  // A descriptor for the name alone needs no read permission, so an unreadable directory
  // is entered as reliably as by chdir.
  unique_fd fd(open_path(AT_FDCWD, dir, O_NOFOLLOW | O_DIRECTORY));
  return fd.valid() ? fchdir(fd.get()) : -1;
}

// Saves the working directory unless already done. True only in the parent right after it
// has forked a child that now does the work.
bool savewd_save(struct savewd *wd) {
  switch (wd->state) {
  case savewd::INITIAL_STATE: {
    int fd = open_safer(".", O_RDONLY);
    if (0 <= fd) {
      wd->state = savewd::FD_STATE;
      wd->val.fd = fd;
      return false;
    }
    if (errno != EACCES && errno != ESTALE) {
      wd->state = savewd::ERROR_STATE;
      wd->val.errnum = errno;
      return false;
    }
    wd->state = savewd::FORKING_STATE;
    wd->val.child = -1;
  }
    [[fallthrough]];
  case savewd::FORKING_STATE:
    if (wd->val.child < 0) {
      // The child gets a copy of every stdio buffer and may flush it (a diagnostic flushes
      // standard output); flushing first keeps pending output from appearing twice.
      fflush(nullptr);
      // The child's exit status is the outcome of the operand; a SIGCHLD ignored by
      // whoever started us would have the child reaped unseen and its failure lost.
      signal(SIGCHLD, SIG_DFL);
      pid_t child = fork();
      if (child < 0) {
        wd->state = savewd::ERROR_STATE;
        wd->val.errnum = errno;
        return false;
      }
      wd->val.child = child;
      return 0 < child;
    }
    return false;
  case savewd::FD_STATE:
  case savewd::FD_POST_CHDIR_STATE:
  case savewd::ERROR_STATE:
  case savewd::FINAL_STATE:
    return false;
  }
  affirm_text(module_name, false, "false");
  return false;
}

// A child is doing the work of the current operand and of the absolute ones after it.
bool savewd_delegating(struct savewd const *wd) {
  return wd->state == savewd::FORKING_STATE && 0 < wd->val.child;
}

} // namespace

void savewd_init(struct savewd *wd) {
  epoch++;
  wd->state = savewd::INITIAL_STATE;
}

int savewd_chdir(struct savewd *wd, char const *dir, int options, int open_result[2]) {
  int fd = -1;
  int result = 0;

  if (open_result != nullptr) {
    int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    if (options & SAVEWD_NOFOLLOW)
      flags |= O_NOFOLLOW | O_DIRECTORY;
    fd = open_safer(dir, flags);
    open_result[0] = fd;
    open_result[1] = errno;
    if (fd < 0 && (errno != EACCES || (options & SAVEWD_EXPECT_READABLE)))
      result = -1;
  }

  if (result == 0 && !(0 <= fd && (options & SAVEWD_NO_CHDIR_IF_OPENED))) {
    if (savewd_save(wd)) {
      result = -2;
    } else {
      if (0 <= fd)
        result = fchdir(fd);
      else if (options & SAVEWD_NOFOLLOW)
        result = chdir_no_follow(dir);
      else
        result = chdir(dir);
      if (result == 0) {
        epoch++;
        switch (wd->state) {
        case savewd::FD_STATE:
          wd->state = savewd::FD_POST_CHDIR_STATE;
          break;
        case savewd::FORKING_STATE:
          affirm(module_name, wd->val.child == 0);
          break;
        case savewd::FD_POST_CHDIR_STATE:
        case savewd::ERROR_STATE:
        case savewd::FINAL_STATE:
          break;
        default:
          affirm_text(module_name, false, "false");
        }
      }
    }

    if (result == -2 && 0 <= fd) {
      int saved_errno = errno;
      close(fd);
      errno = saved_errno;
      open_result[0] = -1;
    }
  }

  return result;
}

int savewd_restore(struct savewd *wd, int status) {
  switch (wd->state) {
  case savewd::INITIAL_STATE:
  case savewd::FD_STATE:
    return 0;

  case savewd::FD_POST_CHDIR_STATE:
    if (fchdir(wd->val.fd) == 0) {
      epoch++;
      wd->state = savewd::FD_STATE;
      return 0;
    } else {
      int chdir_errno = errno;
      close(wd->val.fd);
      wd->state = savewd::ERROR_STATE;
      wd->val.errnum = chdir_errno;
    }
    [[fallthrough]];
  case savewd::ERROR_STATE:
    errno = wd->val.errnum;
    return -1;

  case savewd::FORKING_STATE:
    if (wd->val.child == 0) {
      // The at-exit routines are the parent's; but what this child printed is part of the
      // run's output and would be lost in an unflushed buffer.
      close_stdout();
      _exit(status);
    }
    if (0 < wd->val.child) {
      int child_status;
      pid_t waited;
      while ((waited = waitpid(wd->val.child, &child_status, 0)) < 0 && errno == EINTR)
        continue;
      wd->val.child = -1;
      // Without a status (children reaped automatically) the outcome of the child's work is
      // unknown; that is a failure to get back to a known state, not a success.
      if (waited < 0)
        return -1;
      if (WIFSIGNALED(child_status)) {
        raise(WTERMSIG(child_status));
        // Still here: the signal is ignored, blocked or handled. The work the child was
        // doing ended halfway, which must not read as the child's success.
        errno = EINTR;
        return -1;
      }
      return WEXITSTATUS(child_status);
    }
    return 0;

  case savewd::FINAL_STATE:
    break;
  }
  affirm_text(module_name, false, "false");
  return -1;
}

unsigned long savewd_epoch() {
  return epoch;
}

int savewd_errno(struct savewd const *wd) {
  return wd->state == savewd::ERROR_STATE ? wd->val.errnum : 0;
}

void savewd_finish(struct savewd *wd) {
  switch (wd->state) {
  case savewd::INITIAL_STATE:
  case savewd::ERROR_STATE:
    break;
  case savewd::FD_STATE:
  case savewd::FD_POST_CHDIR_STATE:
    close(wd->val.fd);
    break;
  case savewd::FORKING_STATE:
    affirm(module_name, wd->val.child < 0);
    break;
  case savewd::FINAL_STATE:
  default:
    affirm_text(module_name, false, "false");
  }
  wd->state = savewd::FINAL_STATE;
}

int savewd_process_files(int n_files, char **file, int (*act)(char *, struct savewd *, void *),
                         void *options) {
  int exit_status = 0;
  struct savewd wd;
  savewd_init(&wd);

  int last_relative = n_files - 1;
  while (0 <= last_relative && is_absolute(file[last_relative]))
    last_relative--;

  int i = 0;
  // The first operand of the work a child may be doing.
  int delegated = 0;
  for (; i < last_relative; i++) {
    if (!savewd_delegating(&wd)) {
      delegated = i;
      int s = act(file[i], &wd, options);
      if (exit_status < s)
        exit_status = s;
    }
    if (!is_absolute(file[i + 1])) {
      int r = savewd_restore(&wd, exit_status);
      if (r < 0) {
        // A lost working directory is reported by each relative operand that needed it;
        // a lost child leaves no one else to tell.
        if (savewd_errno(&wd) == 0)
          error(0, errno, _("cannot create directory %s"), quote(file[delegated]));
        r = EXIT_FAILURE;
      }
      if (exit_status < r)
        exit_status = r;
    }
  }

  // A lost working directory must still fail the last relative operand, so the record
  // stays in its error state until the end.
  bool lost = savewd_errno(&wd) != 0;
  if (!lost)
    savewd_finish(&wd);

  // Nothing after this point depends on the working directory, so it is never saved.
  for (; i < n_files; i++) {
    int s = act(file[i], &wd, options);
    if (exit_status < s)
      exit_status = s;
  }
  if (lost)
    savewd_finish(&wd);

  return exit_status;
}
