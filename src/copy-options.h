// The options record of the copy engine: what every placement of a run must do and become.
// Its checks are the engine's own, in src/copy.cpp.
#pragma once

#include <sys/types.h>

#include "backupfile.h"
#include "data-copy.h"

// What every placement of a run must do and become; filled once by the front end, then
// only read.
struct cp_options {
  enum backup_type backup_type; // backup made of a destination before it is replaced
  enum Sparse_type sparse_mode; // where the copy gets holes
  mode_t mode;                  // the exact permission bits each file ends with, special bits
                                // included
  uid_t owner_id;               // owner to give, or -1 to leave the process's own
  gid_t group_id;               // group to give, or -1 to leave the process's own
  char const *strip_program;    // run on each new file before it is placed; null for none
  struct strip_command const *strip_command; // how to run it, found at start-up
  char const *backup_suffix;                 // what a simple backup's name ends in (borrowed)
  bool preserve_timestamps; // the copy gets the source's access and modification times
  bool copy_only_if_needed; // a destination that already matches is left alone
  bool verbose;             // a line on standard output for each copy, backup and removal
  bool sync;                // before the program exits 0, every file placed, backup made
                            // and directory created or changed is on stable storage under
                            // its name; a file's data reach it before its name does
};

// Fills X with the profile of the program: no backups, holes where the source has them,
// mode 0600, the process's own owner and group, no strip, times, comparison and verbose
// lines off.
void cp_option_init(struct cp_options *x);

// Checks the record's invariants, as every placement does first; a violation aborts naming
// the broken condition.
void valid_options(struct cp_options const *co);
