// The manifest of a run: one entry for each file, directory and backup it places, in the
// mtree text format that archive tools read, appended to a file that parallel runs share.
// Entries wait in memory and go out in writes of whole entries, so that runs appending at
// once never cut or interleave each other's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "safe-io.h"

// Appends NAME to *OUT as the format's readers expect a name or a value: each byte outside
// the visible ASCII characters, and space, '#', '\' and '=', as '\' and three octal digits.
void encode_name(std::string_view name, std::string *out);

// NAME made absolute from CWD (an absolute name, ignored when NAME is absolute) and
// normalised lexically: empty components and "." dropped, ".." taking away the component
// before it (nothing at the root). Absolute with no trailing '/'; "/" for the root.
[[nodiscard]] std::string lexical_absolute(std::string_view cwd, std::string_view name);

// The name of ABS relative to ROOT, both results of lexical_absolute, as the format writes
// full entries: "." for ROOT itself, else "./" and the rest. False when ABS is not ROOT or
// below it.
[[nodiscard]] bool name_under_root(std::string_view root, std::string_view abs, std::string *rel);

// An owner or a group as an entry records it: a name, a number, or both.
struct recorded_id {
  std::string name; // empty when none is known
  bool has_id = false;
  unsigned long id = 0;
};

// What an entry says of its file.
struct entry_facts {
  mode_t mode = 0; // the file type and the twelve mode bits
  recorded_id owner, group;
  off_t size = 0; // recorded for regular files only
  struct timespec time {};
  std::string link; // a symbolic link's target
};

// Appends to *OUT the entry line of the path REL (as name_under_root gives it, not yet
// encoded) with FACTS: type, mode as "0" and four octal digits, uname, gname, uid, gid, size
// for a regular file, link for a symbolic link, then time as seconds.nanoseconds.
void format_entry(std::string_view rel, entry_facts const &facts, std::string *out);

// What an entry is of, which under an unprivileged run decides what is recorded in place
// of what the file shows.
enum class entry_kind {
  FILE,      // a placed file: the owner, group and mode asked for
  DIRECTORY, // an operand of the directory form: the same, for its mode bits
  ANCESTOR,  // a leading directory the run made: what root would have had (root, 0755)
  BACKUP,    // a backup: the owner and group asked for, its mode as it is
};

// What an unprivileged run was asked for, recorded in place of what the staged files show.
struct asked_attributes {
  recorded_id owner, group; // root where none was asked
  mode_t file_mode = 0;     // the mode of placed files, special bits included
  mode_t dir_mode = 0;      // the mode of the directory operands
  mode_t dir_mode_bits = 0; // which bits of DIR_MODE were asked for
};

// A run's manifest, owned by the front end for the whole run.
struct manifest {
  manifest() = default;
  manifest(manifest const &) = delete;
  manifest &operator=(manifest const &) = delete;

  char const *name = nullptr; // as given, for messages; borrowed
  unique_fd fd;
  std::string root;          // where the recorded names start, absolute and normalised
  std::string cwd;           // the working directory at start-up, once asked
  bool unprivileged = false; // record ASKED instead of the owners and special bits shown
  asked_attributes asked;
  bool sync = false; // make the manifest durable with the run

  // The entries not yet written, and for each the end of its line in PENDING and the
  // destination it describes (for a report of a failed write).
  std::string pending;
  struct held {
    size_t end;
    std::string dest;
  };
  std::vector<held> entries;
  // Names of the IDs shown by files, looked up once each.
  std::vector<std::pair<unsigned long, std::string>> user_names, group_names;
};

// Opens the manifest NAME for appending, creating it with its first line "#mtree" (mode
// 0666 less CALLER_UMASK) when it does not exist, and fills M's name and descriptor. A
// manifest made at once by another run is appended to. Never follows a link at its last
// component. False with errno set.
[[nodiscard]] bool manifest_open(struct manifest *m, char const *name, mode_t caller_umask);

// The working directory, asked once, from which relative names are made absolute. False
// after reporting why.
[[nodiscard]] bool manifest_learn_cwd(struct manifest *m);

// Whether the destination DEST (as the caller named it) is recorded under M's root; one
// that is not is reported, naming it. False after the report.
[[nodiscard]] bool manifest_covers(struct manifest *m, char const *dest);

// Adds the entry of DEST, which is of KIND and shows ST now. False after reporting that
// DEST is outside the root.
[[nodiscard]] bool manifest_add(struct manifest *m, char const *dest, struct stat const &st,
                                entry_kind kind);

// Adds the entry of DEST, looked at by its name (never through a link at its last
// component). False after reporting why; an ancestor outside the root is left out quietly.
[[nodiscard]] bool manifest_add_named(struct manifest *m, char const *dest, entry_kind kind);

// Writes out the entries held, each write holding whole entries only. A write that fails
// leaves no cut entry: each entry not written is reported, naming its destination. False
// when any was not written.
[[nodiscard]] bool manifest_flush(struct manifest *m);

// Writes out what is held, syncs the manifest under M->sync and closes it. False after
// reporting each failure.
[[nodiscard]] bool manifest_finish(struct manifest *m);
