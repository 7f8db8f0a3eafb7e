// The manifest of a run: one entry for each file, directory and backup it places, in the
// mtree text format that archive tools read, appended to a file that parallel runs share.
// Entries wait in memory and go out in writes of whole entries, so that runs appending at
// once never cut or interleave each other's.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "safe-io.h"

// Text built up piece by piece; owns its bytes, which are not NUL-terminated unless
// c_str() is asked for. Growth that cannot be allocated ends the process ("memory
// exhausted").
class text_buffer {
public:
  text_buffer() = default;
  text_buffer(text_buffer const &) = delete;
  text_buffer &operator=(text_buffer const &) = delete;
  ~text_buffer();

  void append(char const *bytes, size_t n);
  void append(char const *string);
  void push(char c) { append(&c, 1); }
  void clear() { len_ = 0; }
  // Cuts the text to its first N bytes (N no more than size()).
  void truncate(size_t n) { len_ = n; }
  char const *data() const { return data_; }
  size_t size() const { return len_; }
  // The text with a NUL after it; valid until the next change.
  char const *c_str();

private:
  char *data_ = nullptr;
  size_t len_ = 0, room_ = 0;
};

// Appends the N bytes of NAME to *OUT as the format's readers expect a name or a value:
// each byte outside the visible ASCII characters, and space, '#', '\' and '=', as '\' and
// three octal digits.
void encode_name(char const *name, size_t n, text_buffer *out);

// Sets *OUT to NAME made absolute from CWD (an absolute name, not read when NAME is
// absolute) and normalised lexically: empty components and "." dropped, ".." taking away
// the component before it (nothing at the root). Absolute with no trailing '/'; "/" for the
// root.
void lexical_absolute(char const *cwd, char const *name, text_buffer *out);

// Sets *REL to the name of ABS relative to ROOT, both as lexical_absolute gives them, as
// the format writes full entries: "." for ROOT itself, else "./" and the rest. False when
// ABS is not ROOT or below it.
[[nodiscard]] bool name_under_root(char const *root, char const *abs, text_buffer *rel);

// An owner or a group as an entry records it: a name, a number, or both.
struct recorded_id {
  char const *name = nullptr; // null when none is known; borrowed
  bool has_id = false;
  unsigned long id = 0;
};

// What an entry says of its file.
struct entry_facts {
  mode_t mode = 0; // the file type and the twelve mode bits
  recorded_id owner, group;
  off_t size = 0; // recorded for regular files only
  struct timespec time {};
  char const *link = nullptr; // a symbolic link's target, LINK_LEN bytes; borrowed
  size_t link_len = 0;
};

// Appends to *OUT the entry line of the path REL (REL_LEN bytes as name_under_root gives
// it, not yet encoded) with FACTS: type, mode as "0" and four octal digits, uname, gname,
// uid, gid, size for a regular file, link for a symbolic link, then time as
// seconds.nanoseconds.
void format_entry(char const *rel, size_t rel_len, entry_facts const &facts, text_buffer *out);

// What an entry is of, which decides what an unprivileged run records in place of what the
// file shows.
enum class entry_kind {
  FILE,      // a placed file: the owner, group and mode asked for
  DIRECTORY, // an operand of the directory form: the same, for the bits asked for
  ANCESTOR,  // a leading directory the run made: what root would have had (root's, as made)
  BACKUP,    // a backup: the owner and group asked for, its mode as it is
};

// What an unprivileged run was asked for, recorded in place of what the staged files show.
struct asked_attributes {
  recorded_id owner, group; // root where none was asked
  mode_t file_mode = 0;     // the mode of placed files, special bits included
  mode_t dir_mode = 0;      // the mode of the directory operands
  mode_t dir_mode_bits = 0; // which bits of DIR_MODE were asked for
};

// The name of an ID as the account database gives it, looked up once per run.
struct id_name {
  unsigned long id;
  char *name; // owned; null when the database has none
};

// A run's manifest, owned by the front end for the whole run.
struct manifest {
  manifest() = default;
  manifest(manifest const &) = delete;
  manifest &operator=(manifest const &) = delete;
  ~manifest();

  char const *name = nullptr; // as given, for messages; borrowed
  unique_fd fd;
  text_buffer root;          // where the recorded names start, absolute and normalised
  text_buffer cwd;           // the working directory at start-up, once asked
  bool unprivileged = false; // record ASKED instead of the owners and special bits shown
  asked_attributes asked;
  bool sync = false;    // make the manifest durable with the run
  bool created = false; // this run made the manifest: its name too is to be made durable
  bool lost = false;    // entries written out during the run did not all reach the file

  // The entries not yet written; for each, the end of its line in PENDING and where in
  // DESTS (names each ended by a NUL) the destination it describes starts, for the report
  // of a failed write.
  text_buffer pending;
  text_buffer dests;
  struct held {
    size_t end;
    size_t dest;
  };
  held *entries = nullptr;
  size_t n_entries = 0, entries_room = 0;
  // Room for the names worked out for each entry, kept from one to the next.
  text_buffer abs_scratch, rel_scratch;
  // Names of the IDs that files show.
  id_name *users = nullptr, *groups = nullptr;
  size_t n_users = 0, n_groups = 0;
};

// How the opening of a manifest ended.
enum class manifest_opening {
  OPEN,
  FAILED,    // errno says why
  NOT_PLAIN, // the name is not of a regular file, or not its only name
};

// Opens the manifest NAME for appending, creating it with its first line "#mtree" (mode
// 0666 less CALLER_UMASK) when it does not exist, or giving it that line when it is empty,
// and sets M's name and descriptor. A
// manifest made meanwhile by another run is appended to. Never follows a link at its last
// component.
[[nodiscard]] manifest_opening manifest_open(struct manifest *m, char const *name,
                                             mode_t caller_umask);

// Asks the working directory once, from which relative names are made absolute. False
// after reporting why.
[[nodiscard]] bool manifest_learn_cwd(struct manifest *m);

// Whether the destination DEST (as the caller named it) is recorded under M's root; one
// that is not is reported, naming it. False after the report.
[[nodiscard]] bool manifest_covers(struct manifest *m, char const *dest);

// Adds the entry of DEST, which is of KIND and shows ST now. False after reporting that
// DEST is outside the root; an ancestor outside it is left out quietly.
[[nodiscard]] bool manifest_add(struct manifest *m, char const *dest, struct stat const &st,
                                entry_kind kind);

// Adds the entry of DEST, looked at as ENTRY of the directory open on DIR (AT_FDCWD for a
// name from the working directory), never through a link at its last component. False
// after reporting why; a backup that is not there is left out quietly.
[[nodiscard]] bool manifest_add_named(struct manifest *m, int dir, char const *entry,
                                      char const *dest, entry_kind kind);

// Writes out the entries held, each write holding whole entries only. A write that fails
// leaves no cut entry: each entry not written is reported, naming its destination. False
// when any was not written.
[[nodiscard]] bool manifest_flush(struct manifest *m);

// Writes out what is held, syncs the manifest under M->sync and closes it. False after
// reporting each failure.
[[nodiscard]] bool manifest_finish(struct manifest *m);
