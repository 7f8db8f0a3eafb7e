// Directories made by the front end: the directory form (-d) and the leading directories
// of a destination (-D).
#pragma once

#include <cstddef>
#include <sys/types.h>

struct mkdir_memory;
struct cp_options;
struct copy_run;
struct manifest;

// What a durable run of -d (--sync) has still to sync before it ends: one descriptor on
// each file system its operands are on, and which operands are on which.
struct dir_syncs {
  struct file_system {
    dev_t dev;
    int fd; // owned
  };
  struct operand {
    char const *name; // borrowed from the command line
    dev_t dev;
  };
  file_system *file_systems = nullptr;
  size_t n_file_systems = 0;
  operand *operands = nullptr;
  size_t n_operands = 0, operands_room = 0;

  dir_syncs() = default;
  dir_syncs(dir_syncs const &) = delete;
  dir_syncs &operator=(dir_syncs const &) = delete;
  ~dir_syncs();
};

// Syncs each file system of SYNCS once, so that every directory made or changed there and
// its parent are durable. Reports each operand whose file system failed "cannot sync %s".
// Returns the exit status, 0 or 1.
[[nodiscard]] int sync_dir_operands(struct dir_syncs *syncs);

// What the directories a walk makes must become: every -d operand (filled once by the front
// end), or the leading directories of -D and -D -t.
struct dir_request {
  mode_t mode;                 // permission bits of each operand directory
  mode_t mode_bits;            // which of those bits must be enforced
  uid_t owner_id;              // owner to give, or -1
  gid_t group_id;              // group to give, or -1
  bool verbose;                // announce each directory created
  struct dir_syncs *syncs;     // where a durable run notes its operands; null when not durable
  struct mkdir_memory *memory; // what the run has learnt of making directories
  struct manifest *manifest;   // where each directory is recorded; null when none is kept
  // The length of the operand being made: a directory announced under a shorter name is
  // one of its ancestors. 0 when every directory announced is an ancestor.
  size_t operand_len = 0;
};

// Creates each of the N_FILES directories FILES names, in order, with its missing ancestors,
// and gives it the attributes of REQ. Returns the exit status, 0 or 1; failures are
// reported on standard error. The working directory never changes.
[[nodiscard]] int process_dirs(int n_files, char **files, struct dir_request const *req);

// Creates the missing leading directories of TO (mode 0755, announced under -v), then
// places FROM at TO as one placement of RUN. TO is written to and restored during the walk.
// True when both succeeded; false after reporting why.
[[nodiscard]] bool install_file_in_file_parents(char const *from, char *to,
                                                struct cp_options const *x, struct copy_run *run);

// Makes the target directory DIR of -t, absent when it was checked, with its missing
// ancestors as the leading directories of -D are made (mode 0755, the process's own owner,
// announced under -v), then places each of the N_FILES sources FILES in it as
// install_files_in_dir does, through the descriptor the walk ended on: DIR is never resolved
// by name again. A directory that cannot be made is reported once ("cannot create directory
// %s") and no source is placed. True when every source was placed.
[[nodiscard]] bool install_files_in_new_dir(int n_files, char *const *files, char const *dir,
                                            struct cp_options const *x, struct copy_run *run);
