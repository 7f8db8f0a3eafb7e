// The copy engine: copies one source file to one destination name under a record of options,
// as one placement of a run whose state the caller keeps. A placement has two steps:
// copy_prepare makes the new file with the source's data; copy_commit puts it in place.
// Between the two the caller sets the file's attributes through its descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "backupfile.h"
#include "data-copy.h"
#include "file-set.h"
#include "host.h"
#include "new-file.h"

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

// What a run has learnt that later placements use. Owned by the front end for the whole
// run and passed to every placement; nothing of it lives anywhere else.
struct copy_run {
  copy_run() = default;
  copy_run(copy_run const &) = delete;
  copy_run &operator=(copy_run const &) = delete;
  ~copy_run();

  // Destinations made in this run, as (name, inode, device); null when not tracked.
  struct file_set *dest_info = nullptr;
  // The directory of the latest destination, pinned by descriptor.
  dir_ref dir;
  // How this process can give an unnamed file its name.
  naming_way link_way = naming_way::DESCRIPTOR;
  // The latest destination looked at was absent: the next new file skips the look and lets
  // its link tell whether the name is taken, which a run of new names makes likely.
  bool absent_expected = false;
  // Random characters for hidden names.
  name_source names;
  // What the run has learnt of its directories' numbered backups; made at the first
  // numbered look.
  struct backup_catalog *backups = nullptr;
  // The two buffers of the comparison under -C, made at the first comparison; owned.
  char *compare_buffers = nullptr;
  // Where each placement is recorded; null when none is kept. Borrowed.
  struct manifest *manifest = nullptr;
};

// Creates the set of destinations made in the run in RUN->dest_info, with room for the
// EXPECTED placements the run has operands for; a set that cannot be allocated ends the
// process with "memory exhausted".
void dest_info_init(struct copy_run *run, size_t expected);

// A placement between its two steps: the new file with the source's data, and what the
// checks of the destination found. Destroying it before it is placed removes the new file.
struct pending_file {
  char const *src_name = nullptr; // borrowed from the caller
  char const *dst_name = nullptr; // borrowed from the caller
  new_file file;                  // the new file, unnamed or hidden
  struct stat src_sb {};          // the source as it was opened (links followed)
  char *backup = nullptr;         // owned backup name, or null when none is to be made
  bool backup_numbered = false;   // BACKUP is numbered: it never replaces a file
  bool replaces = false;          // a destination was there when the checks ran

  pending_file() = default;
  pending_file(pending_file const &) = delete;
  pending_file &operator=(pending_file const &) = delete;
  // Removes a new file that was not placed; a hidden one that cannot be removed is
  // reported ("cannot remove %s"), as nothing else would tell of it.
  ~pending_file();
};

// Removes P's new file, as its destruction would, reporting a hidden file that stays.
void discard_new_file(struct pending_file *p);

// The source of a placement, opened once: links followed, without waiting for a FIFO's
// writer or taking a terminal, so that the comparison of -C and the copy read through the
// same descriptor and no second open can find another file (or a writer lose its data to
// an open that only looked). What failed is kept for copy_prepare to report in its turn.
struct source_file {
  unique_fd fd;         // invalid when the open failed
  int open_errno = 0;   // why the open failed
  int status_errno = 0; // why the descriptor gave no status, when it did not
  struct stat sb {};    // the descriptor's status, when open and asked
};

// Opens SRC_NAME as a placement reads it and asks the descriptor for its status, into *S.
// Writes no diagnostic.
void open_source(char const *src_name, struct source_file *s);

// Runs every check of SRC_NAME, opened as *SOURCE, against DST_NAME, then creates the new
// file in DST_NAME's directory and copies the data into it. The new file has no name where the
// source is a regular file, no program is to work on it and the file system allows (it then has
// X->mode's permission bits, as nobody can open it; a replacement gets a hidden name only
// in copy_commit); otherwise a hidden name, mode 0600.
// True with *P pending and its file open; false after reporting why, with nothing left on
// disk. DST_NAME must outlive *P. The source is read from where *SOURCE stands (the start,
// as a comparison reads it at offsets) and closed.
[[nodiscard]] bool copy_prepare(char const *src_name, char const *dst_name,
                                struct cp_options const *x, struct copy_run *run,
                                struct source_file *source, struct pending_file *p);

// copy_prepare of SRC_NAME opened here.
[[nodiscard]] inline bool copy_prepare(char const *src_name, char const *dst_name,
                                       struct cp_options const *x, struct copy_run *run,
                                       struct pending_file *p) {
  source_file source;
  open_source(src_name, &source);
  return copy_prepare(src_name, dst_name, x, run, &source, p);
}

// How copy_commit ended.
enum class commit_result {
  YES,
  FAILED, // reported; the new file is gone and the old destination as it was
  AGAIN,  // nothing reported or left: this process cannot name an unnamed file, which the
          // run now knows, and the placement is to be made again from copy_prepare
};

// Makes the backup the options ask for and puts the new file under the destination name,
// closes it, records it in RUN->dest_info and writes the verbose lines.
[[nodiscard]] commit_result copy_commit(struct pending_file *p, struct cp_options const *x,
                                        struct copy_run *run);
