// The copy engine: copies one source file to one destination name under a record of options,
// as one placement of a run whose state the caller keeps. A placement has two steps:
// copy_prepare makes the new file with the source's data; copy_commit puts it in place.
// Between the two the caller sets the file's attributes through its descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "copy-options.h"
#include "copy-run.h"
#include "host.h"
#include "pending-file.h"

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
// in copy_commit); otherwise a hidden name, mode 0600, or, where a program is to work on it,
// the destination's own name in a private directory made for it.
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
