// Names for the backups of files about to be replaced, and the keyword matcher that turns
// a version-control keyword into a backup kind.
#pragma once

#include <cstddef>

// How a destination that already exists is kept.
enum backup_type : int {
  no_backups,                // no backup is made
  simple_backups,            // always NAME followed by simple_backup_suffix
  numbered_existing_backups, // numbered when numbered backups exist, else simple
  numbered_backups           // always NAME.~N~
};

// The suffix of simple backups, initially "~"; process-wide, never freed here.
extern char const *simple_backup_suffix;

// A newly allocated backup name for the existing FILE (the caller frees it), telling in
// *NUMBERED whether it is a numbered one (which must never replace an existing file) or a
// simple one (which does). The numbered kinds read FILE's directory; an unreadable one
// counts as holding no backups. A name too long for its file system is cut and ends in
// '~'. BACKUP_TYPE must not be no_backups. Memory exhaustion ends the process.
char *backup_file_name(char const *file, enum backup_type backup_type, bool *numbered);

// The kind named by VERSION or an unambiguous abbreviation of it; numbered_existing_backups
// for a null or empty VERSION. An invalid or ambiguous keyword is reported with CONTEXT
// naming the setting and ends the process through argmatch_die.
enum backup_type get_version(char const *context, char const *version);

// get_version(CONTEXT, VERSION) when VERSION is neither null nor empty, otherwise the kind
// named by the environment variable VERSION_CONTROL (context "$VERSION_CONTROL").
enum backup_type xget_version(char const *context, char const *version);

// A function that ends the process after a failed match; it never returns.
using argmatch_exit_fn = void (*)(void);

// The exit function of the keyword matchers that have no better one, process-wide.
// Initially a function that exits with exit_failure; the front end points it at its
// own routine that prints the usage hint and exits with status 1.
extern void (*argmatch_die)(void);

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
