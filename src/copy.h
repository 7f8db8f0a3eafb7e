// The copy engine: copies one source file to one destination name under a record of options.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "backupfile.h"
#include "hash.h"

enum Dereference_symlink : int {
  DEREF_UNDEFINED = 1,
  DEREF_NEVER = 2,
  DEREF_COMMAND_LINE_ARGUMENTS = 3,
  DEREF_ALWAYS = 4
};

enum Interactive : int { I_ALWAYS_YES = 1, I_ALWAYS_NO = 2, I_ASK_USER = 3, I_UNSPECIFIED = 4 };

enum Sparse_type : int { SPARSE_UNUSED = 0, SPARSE_NEVER = 1, SPARSE_AUTO = 2, SPARSE_ALWAYS = 3 };

enum Reflink_type : int { REFLINK_NEVER = 0, REFLINK_AUTO = 1, REFLINK_ALWAYS = 2 };

// Owned by the caller for the whole run; the engine only reads it.
struct cp_options {
  enum backup_type backup_type;
  enum Dereference_symlink dereference;
  enum Interactive interactive;
  enum Sparse_type sparse_mode;
  mode_t mode;
  bool copy_as_regular;
  bool unlink_dest_before_opening;
  bool unlink_dest_after_failed_open;
  bool hard_link;
  bool move_mode;
  bool chown_privileges;
  bool owner_privileges;
  bool one_file_system;
  bool preserve_ownership;
  bool preserve_mode;
  bool preserve_timestamps;
  bool explicit_no_preserve_mode;
  bool set_security_context;
  bool preserve_links;
  bool data_copy_required;
  bool require_preserve;
  bool preserve_security_context;
  bool require_preserve_context;
  bool preserve_xattr;
  bool require_preserve_xattr;
  bool reduce_diagnostics;
  bool recursive;
  bool set_mode;
  bool symbolic_link;
  bool update;
  bool verbose;
  bool stdin_tty;
  bool open_dangling_dest_symlink;
  enum Reflink_type reflink_mode;
  // Destinations made in this run, as (name, inode, device); null when not tracked.
  Hash_table *dest_info;
  Hash_table *src_info;
};

// Zeroes every field, then sets chown_privileges and owner_privileges when the effective
// user ID is 0. The record is not valid until the caller sets its own profile.
void cp_options_default(struct cp_options *x);

// Checks the record's invariants; a violation aborts naming the broken condition.
bool valid_options(struct cp_options const *co);

// Copies SRC_NAME to the full destination name DST_NAME: copy_prepare, then copy_commit.
// Returns true when the copy was made, false after reporting why on standard error. Sets
// *COPY_INTO_SELF to false; RENAME_SUCCEEDED is never written. Writes the verbose lines to
// standard output.
bool copy(char const *src_name, char const *dst_name, bool nonexistent_dst,
          struct cp_options const *options, bool *copy_into_self, bool *rename_succeeded);

// Creates the set of destinations made in this run in X->dest_info; a table that cannot be
// allocated ends the process with "memory exhausted".
void dest_info_init(struct cp_options *x);

// A new file written under a hidden name nobody can predict, in its destination's
// directory, waiting for the remaining steps. Destroying a record still pending removes the
// file, so no path leaves the hidden name behind.
struct pending_file {
  pending_file() = default;
  ~pending_file();
  pending_file(pending_file const &) = delete;
  pending_file &operator=(pending_file const &) = delete;

  char const *src_name = nullptr; // borrowed from the caller
  char const *dst_name = nullptr; // borrowed from the caller
  char *tmp_name = nullptr;       // owned; null once the file is in place or removed
  char *backup = nullptr;         // owned backup name, or null when none is to be made
  int fd = -1;                    // the new file, owned; -1 once closed
  struct stat src_sb {};          // the source as it was opened (links followed)
  struct stat sb {};              // the new file, as the descriptor shows it
  struct stat dst_sb {};          // the old destination, unfollowed, when have_dst_lstat
  bool have_dst_lstat = false;
  bool backup_numbered = false; // P->backup is a numbered name: it never replaces a file
};

// Runs every check of SRC_NAME against DST_NAME, then creates the hidden file, copies the
// data into it, gives it the source's times under -p and clears inherited extended ACL
// entries. True with *P pending and P->fd open; false after reporting why, with nothing
// left on disk. DST_NAME must outlive *P.
bool copy_prepare(char const *src_name, char const *dst_name, struct cp_options const *x,
                  struct pending_file *p);

// Closes the new file, makes the backup the options ask for and renames the new file over
// the destination, then records it in X->dest_info and writes the verbose lines. On
// failure reports why, removes the new file and leaves the old destination as it was.
bool copy_commit(struct pending_file *p, struct cp_options const *x);

// Closes and removes the new file of a pending P; P is no longer pending afterwards.
// Returns 0, or -1 with errno set when the hidden name could not be removed.
int copy_discard(struct pending_file *p);

// A signal handler: removes the hidden file that is pending, if any, then dies of SIG with
// its default action. Async-signal-safe.
void remove_pending_and_die(int sig);

// Internals, exposed for the engine's own tests.
struct dir_list;
bool copy_internal(char const *src_name, char const *dst_name, bool new_dst, dev_t device,
                   struct dir_list *ancestors, struct cp_options const *x, bool command_line_arg,
                   bool *first_dir_created_per_command_line_arg, bool *copy_into_self,
                   bool *rename_succeeded);

// True when copying SRC_NAME onto the existing DST_NAME may go ahead: false when both name
// the same file in a way that forbids it. Sets both outputs to false.
bool same_file_ok(char const *src_name, struct stat const *src_sb, char const *dst_name,
                  struct stat const *dst_sb, struct cp_options const *x, bool *return_now,
                  bool *unlink_src);

// Writes "SRC -> DST", with " (backup: NAME)" when BACKUP_DST_NAME is not null, and a
// newline to standard output.
void emit_verbose(char const *src, char const *dst, char const *backup_dst_name);

// Creates the hidden file of P beside P->dst_name (exclusively, mode DST_MODE less
// OMITTED_PERMISSIONS), copies the open source SOURCE_DESC (status SRC_OPEN_SB) into it,
// gives it the source's times under -p and, where its directory has a default ACL, a base
// ACL of X->mode. Always closes SOURCE_DESC. Returns false after
// reporting a failure; the hidden file, if made, is then still P's to remove.
bool copy_reg(struct pending_file *p, struct cp_options const *x, mode_t dst_mode,
              mode_t omitted_permissions, int source_desc, struct stat const *src_open_sb);

// Copies at most MAX_N_READ bytes from SRC_FD to DEST_FD through BUF (BUF_SIZE bytes and
// room for a sentinel word), seeking over all-zero blocks when MAKE_HOLES. Returns false
// after reporting a failure; *TOTAL_N_READ and *LAST_WRITE_MADE_HOLE tell what it did.
bool sparse_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, bool make_holes,
                 char const *src_name, char const *dst_name, uintmax_t max_n_read,
                 off_t *total_n_read, bool *last_write_made_hole);

// Copies only the data ranges the file system reports for SRC_FD (from offset 0, the file
// SRC_TOTAL_SIZE long), read in blocks of BUF_SIZE from block boundaries so that all-zero
// blocks become holes as in the plain loop, and sets the destination's length. Returns
// false with *REQUIRE_NORMAL_COPY true, nothing read or written and the source's offset at
// 0, when the caller must read the whole file instead; false alone after reporting.
bool extent_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, off_t src_total_size,
                 enum Sparse_type sparse_mode, char const *src_name, char const *dst_name,
                 bool *require_normal_copy);

// True when the N bytes at BUF are zero. BUF is word-aligned, BUF[N] holds a non-zero
// sentinel, and the word holding the sentinel lies inside the allocation.
bool is_nul(void const *buf, size_t bufsize);

// The I/O size for a file: st_blksize when sane, else 512, but never below 65536.
size_t io_blksize(struct stat const &sb);

// True for a regular file with fewer allocated 512-byte blocks than its size needs.
bool is_probably_sparse(struct stat const *sb);
