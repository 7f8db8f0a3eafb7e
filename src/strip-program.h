// The strip program: found once, as the caller named it, and run on one file at a time in
// the directory that file is in.
#pragma once

#include <sys/types.h>

// What the program the caller named turned out to be, found at start-up from the caller's
// working directory and PATH, so that running it from any other directory runs the same
// file. Filled by find_strip_program and kept for the run.
struct strip_command {
  char const *given = nullptr; // the name as the caller gave it (borrowed), argv[0] and reports
  char *path = nullptr;        // the file found, by an absolute name (owned)
  int fd = -1;                 // else the file found, open for its name alone (owned): the
                               // caller's directory had no absolute name to give
  int err = 0;                 // why nothing was found (ENOENT, EACCES, ...); 0 when found
  mode_t umask = 0;            // the caller's file mode creation mask, which the program gets
};

// Finds NAME as execlp would from the working directory and reports nothing: a name with a
// slash is that file (relative to the working directory), a bare name the first executable
// regular file of that name in the directories of PATH_VAR (null: PATH unset, the system's
// default list), where an empty or relative entry is read against the working directory;
// if none is found, ERR is EACCES when a file was refused, else ENOENT (or the error that
// stopped the search, as execlp's). CALLER_UMASK is kept for the program.
void find_strip_program(char const *name, char const *path_var, mode_t caller_umask,
                        struct strip_command *found);

// Runs the program on the file NAME of the directory open on DIR ("./ENTRY"), from inside
// that directory, with the caller's umask, and waits for it. A signal that ends this
// process meanwhile ends the program first (pending_signals). True when it exited with
// status 0; otherwise false after reporting why on standard error: "cannot run %s" with
// the error (the program could not be found or started) and "strip process terminated
// abnormally".
[[nodiscard]] bool run_strip(struct strip_command const *cmd, int dir, char const *name);
