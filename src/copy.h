// The copy engine: copies one source file to one destination name under a record of options.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "backupfile.h"
#include "hash.h"

// Hole policy of the data copy. SPARSE_UNUSED marks a record nobody has filled in.
enum Sparse_type : int { SPARSE_UNUSED = 0, SPARSE_NEVER = 1, SPARSE_AUTO = 2, SPARSE_ALWAYS = 3 };

// Owned by the caller for the whole run; the engine only reads it.
struct cp_options {
  enum backup_type backup_type; // backup made of a destination before it is replaced
  enum Sparse_type sparse_mode; // where the copy gets holes
  mode_t mode;                  // permission bits a new file ends with, and of its base ACL
  bool preserve_timestamps;     // the copy gets the source's access and modification times
  bool verbose;                 // a line on standard output for each copy, backup and removal
  bool name_while_pending;      // a new file has a (hidden) name before it is placed
  // Destinations made in this run, as (name, inode, device); null when not tracked.
  Hash_table *dest_info;
  // What the run has learnt of its directories' numbered backups; null to read a directory
  // at each numbered look. Owned by the caller.
  struct backup_catalog *backup_catalog;
};

// Fills X with the profile of the program: no backups, holes where the source has them,
// mode 0600, times and verbose lines off, no destination set.
void cp_option_init(struct cp_options *x);

// Creates the set of destinations made in this run in X->dest_info; a table that cannot be
// allocated ends the process with "memory exhausted".
void dest_info_init(struct cp_options *x);

// A new file waiting for the remaining steps: written under a hidden name nobody can
// predict, in its destination's directory, or, where nothing is there to replace, with no
// name at all until it is placed. Destroying a record still pending removes the file, so no
// path leaves the hidden name behind. While a hidden file exists, SIGHUP, SIGINT, SIGPIPE
// and SIGTERM remove it before the process dies of them: the engine installs its handlers
// when it first makes one (a signal ignored at the start stays ignored).
struct pending_file {
  pending_file() = default;
  ~pending_file();
  pending_file(pending_file const &) = delete;
  pending_file &operator=(pending_file const &) = delete;

  // The file is open and has no name yet; it is linked in when placed.
  bool unnamed() const { return fd >= 0 && tmp_name == nullptr; }

  char const *src_name = nullptr; // borrowed from the caller
  char const *dst_name = nullptr; // borrowed from the caller
  char *tmp_name = nullptr;       // owned; null once the file is in place or removed, or
                                  // while it has no name
  char *backup = nullptr;         // owned backup name, or null when none is to be made
  int fd = -1;                    // the new file, owned; -1 once closed
  struct stat src_sb {};          // the source as it was opened (links followed)
  struct stat sb {};              // the new file, as the descriptor shows it
  bool have_dst_lstat = false;    // a destination was there when the checks ran
  bool dst_unchecked = false;     // the destination was taken for absent without a look;
                                  // it is checked if found there when the file is placed
  bool backup_numbered = false;   // P->backup is a numbered name: it never replaces a file
  bool mode_is_final = false;     // the file's permission bits are X->mode already
  bool retry_named = false;       // copy_commit could not link the unnamed file in, as this
                                  // system allows no way to; nothing was reported, and the
                                  // placement is to be made again (under a hidden name)
};

// Runs every check of SRC_NAME against DST_NAME, then creates the new file, copies the data
// into it, gives it the source's times under -p and clears inherited extended ACL entries.
// The new file is unnamed, with X->mode, where DST_NAME is absent, the source is a regular
// file and X->name_while_pending is false; otherwise hidden, with mode 0600. After a
// destination found absent, the next of the run is taken for absent without a look
// (P->dst_unchecked) and checked only if copy_commit finds it there. True with *P pending
// and P->fd open; false after reporting why, with nothing left on disk. DST_NAME must
// outlive *P.
bool copy_prepare(char const *src_name, char const *dst_name, struct cp_options const *x,
                  struct pending_file *p);

// Closes the new file of P, which stays pending under its hidden name. Returns false after
// reporting "failed to close %s".
bool close_pending(struct pending_file *p);

// Makes the backup the options ask for and puts the new file under the destination name
// (renaming the hidden file over it, or linking the unnamed one in), closes it, then
// records it in X->dest_info and writes the verbose lines. On failure reports why, removes
// the new file and leaves the old destination as it was; with P->retry_named set, reports
// nothing.
bool copy_commit(struct pending_file *p, struct cp_options const *x);

// Closes and removes the new file of a pending P; P is no longer pending afterwards.
// Returns 0, or -1 with errno set when the hidden name could not be removed.
int copy_discard(struct pending_file *p);
