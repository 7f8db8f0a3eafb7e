// Names for the backups of files about to be replaced, and the keyword matcher that turns
// a version-control keyword into a backup kind.
#pragma once

#include <cstddef>

// How a destination that already exists is kept.
enum backup_type : int {
  no_backups,                // no backup is made
  simple_backups,            // always NAME followed by the simple backup suffix
  numbered_existing_backups, // numbered when numbered backups exist, else simple
  numbered_backups           // always NAME.~N~
};

// The suffix of simple backups where the caller sets none.
inline constexpr char DEFAULT_BACKUP_SUFFIX[] = "~";

// What the directories of one run hold in numbered backups: for each directory looked
// into, the highest version of every name with numbered backups there. A directory is read
// once, at the first numbered look into it; later looks are answered from the record, which
// learns each numbered name made or found taken from then on (backup_taken). Owned by the
// caller, for one run, and passed to each call; not for use by two threads at once.
struct backup_catalog;

// A new, empty record, freed with backup_catalog_free. Memory exhaustion ends the process.
[[nodiscard]] struct backup_catalog *backup_catalog_new();

// Releases CATALOG and everything it learnt; a null CATALOG is ignored.
void backup_catalog_free(struct backup_catalog *catalog);

// A newly allocated backup name for the existing FILE (the caller frees it), telling in
// *NUMBERED whether it is a numbered one (which must never replace an existing file) or a
// simple one (which does). FILE is resolved against DIRFD as the *at calls resolve it (a
// descriptor of a directory, or AT_FDCWD), and so is the name returned. The numbered kinds
// look into FILE's directory: through CATALOG, which reads it the first time only, or, with
// a null CATALOG, by reading it now. An unreadable directory counts as holding no backups
// (and is tried again at the next look). A name too long for its file system is cut and
// ends in '~'. A simple name is FILE followed by SUFFIX. BACKUP_TYPE must not be
// no_backups. Memory exhaustion ends the process.
char *backup_file_name_at(struct backup_catalog *catalog, int dirfd, char const *file,
                          enum backup_type backup_type, char const *suffix, bool *numbered);

// Tells CATALOG that BACKUP, a numbered name that backup_file_name_at gave for DIRFD, now
// exists: a backup was made under it, or it was found taken. The next numbered name for the
// same file is above it. Nothing for a null CATALOG, a name that is not numbered, or a
// directory CATALOG has not read.
void backup_taken(struct backup_catalog *catalog, int dirfd, char const *backup);

// A function that ends the process after a failed match; it never returns.
using argmatch_exit_fn = void (*)(void);

// The kind named by VERSION or an unambiguous abbreviation of it; numbered_existing_backups
// for a null or empty VERSION. An invalid or ambiguous keyword is reported with CONTEXT
// naming the setting and ends the process through DIE.
enum backup_type get_version(char const *context, char const *version, argmatch_exit_fn die);

// get_version(CONTEXT, VERSION, DIE) when VERSION is neither null nor empty, otherwise the
// kind named by the environment variable VERSION_CONTROL (context "$VERSION_CONTROL").
enum backup_type xget_version(char const *context, char const *version, argmatch_exit_fn die);

// The index of ARG in the null-terminated ARGLIST: an exact match at once, else the one
// keyword ARG abbreviates. -1 when nothing matches, -2 when ARG abbreviates keywords whose
// values differ. VALLIST (may be null: all values differ) holds VALSIZE bytes per keyword.
ptrdiff_t argmatch(char const *arg, char const *const *arglist, void const *vallist,
                   size_t valsize);

// Reports on standard error (status 0) that VALUE is invalid (PROBLEM -1) or ambiguous
// (PROBLEM -2) for CONTEXT. Uses quoting slots 0 and 1.
void argmatch_invalid(char const *context, char const *value, ptrdiff_t problem);

// Writes "Valid arguments are:" and the keywords of ARGLIST to standard error, one line
// per run of keywords sharing a value. VALLIST as for argmatch.
void argmatch_valid(char const *const *arglist, void const *vallist, size_t valsize);

// argmatch; on failure reports the problem, lists the valid keywords and calls EXIT_FN,
// which must not return (should it return, the process aborts).
ptrdiff_t xargmatch(char const *context, char const *arg, char const *const *arglist,
                    void const *vallist, size_t valsize, argmatch_exit_fn exit_fn);
