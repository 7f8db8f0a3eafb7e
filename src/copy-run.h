// The record of one run of the copy engine: what it has learnt that later placements use.
#pragma once

#include <cstddef>

#include "hidden-name.h"
#include "host.h"
#include "pinned-directory.h"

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
