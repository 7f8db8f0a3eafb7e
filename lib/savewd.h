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
  SAVEWD_NO_CHDIR_IF_OPENED = 1 << 1
};

// Puts WD in INITIAL_STATE; required before any other call on WD.
void savewd_init(struct savewd *wd);

// Changes the working directory to DIR, saving the current one first when not yet saved;
// this may fork (the child goes on, the parent gets -2 and must end the operand with success).
// When OPEN_RESULT is not null it receives DIR's descriptor (or -1) and the open's errno;
// except after -2 the caller owns and closes that descriptor. Returns 0, -1 with errno, or -2.
int savewd_chdir(struct savewd *wd, char const *dir, int options, int open_result[2]);

// Goes back to the saved working directory; in a forked child ends the process with
// _exit(STATUS), flushing nothing. Returns 0, -1 with errno set (the directory is lost), or
// the exit status of a child just waited for (whose death by a signal is raised here too).
int savewd_restore(struct savewd *wd, int status);

// The error that lost the working directory, or 0 while relative names are still usable.
int savewd_errno(struct savewd const *wd);

// Closes what WD holds, leaving the working directory where it is; WD ends in FINAL_STATE.
// Called once per record, never with a child still unwaited.
void savewd_finish(struct savewd *wd);

// Runs ACT(FILE[i], wd, OPTIONS) for each of the N_FILES operands in order with one shared
// record, restoring the working directory only before a relative operand, and never saving
// it for the last relative operand and the absolute ones after it. Returns the largest
// status from ACT and from children. May change the working directory and fork.
int savewd_process_files(int n_files, char **file, int (*act)(char *, struct savewd *, void *),
                         void *options);
