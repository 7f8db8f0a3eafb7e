// Saving and restoring the working directory around changes of directory, saving only when
// a later name depends on it and, when it cannot be opened, doing the work in a child.
#pragma once

#include <cstdint>

struct savewd {
  enum {
    INITIAL_STATE,       // not saved; the working directory has not been changed
    FD_STATE,            // saved in val.fd; still in the starting directory
    FD_POST_CHDIR_STATE, // saved in val.fd; the working directory has been changed since
    FORKING_STATE,       // "." cannot be opened; val.child: < 0 none, 0 the child, > 0 its id
    ERROR_STATE,         // saving or restoring failed with val.errnum; the start is lost
    FINAL_STATE          // finished; never restored again
  } state;
  union {
    int32_t fd;
    int32_t errnum;
    int32_t child;
  } val;
};

// Options of savewd_chdir.
enum {
  // The directory was just made readable by the caller: a refused open is a real failure
  // rather than a reason to change into the directory by name.
  SAVEWD_EXPECT_READABLE = 1 << 0,
  // When the directory can be opened, leave the working directory alone; the caller works
  // through the descriptor.
  SAVEWD_NO_CHDIR_IF_OPENED = 1 << 1,
  // The caller has just made the directory: it is opened and entered only if it still is a
  // directory and no symbolic link has been put in its place.
  SAVEWD_NOFOLLOW = 1 << 2
};

// Puts WD in INITIAL_STATE; required before any other call on WD.
void savewd_init(struct savewd *wd);

// Changes the working directory to DIR, saving the current one first when not yet saved;
// this may fork (the child goes on, the parent gets -2 and must end the operand with success).
// When OPEN_RESULT is not null it receives DIR's descriptor (or -1) and the open's errno;
// except after -2 the caller owns and closes that descriptor. Returns 0, -1 with errno, or -2.
int savewd_chdir(struct savewd *wd, char const *dir, int options, int open_result[2]);

// Goes back to the saved working directory; in a forked child flushes and closes standard
// output (reporting "write error" and ending with status 1 when that fails) and ends the
// process with _exit(STATUS). Returns 0, the exit status of a child just waited for, or -1
// with errno set: the directory is lost (savewd_errno tells the error from then on), or the
// outcome of the child's work is (ECHILD when it could not be waited for, EINTR when it was
// killed by a signal that this process survived after raising it too).
int savewd_restore(struct savewd *wd, int status);

// The error that lost the working directory, or 0 while relative names are still usable.
int savewd_errno(struct savewd const *wd);

// A number that changes whenever a record is initialised and whenever the saver changes
// the working directory: while a record is in use and nothing but the saver moves the
// process, the same number twice means the same working directory.
unsigned long savewd_epoch();

// Closes what WD holds, leaving the working directory where it is; WD ends in FINAL_STATE.
// Called once per record, never with a child still unwaited.
void savewd_finish(struct savewd *wd);

// Runs ACT(FILE[i], wd, OPTIONS) for each of the N_FILES operands in order with one shared
// record, restoring the working directory only before a relative operand, and never saving
// it for the last relative operand and the absolute ones after it. Returns the largest
// status from ACT and from children, and 1 after a failed restore: a lost working directory
// then fails every later relative operand through ACT, and a child whose outcome is lost is
// reported here on standard error, naming the first operand it worked on. May change the
// working directory and fork.
int savewd_process_files(int n_files, char **file, int (*act)(char *, struct savewd *, void *),
                         void *options);
