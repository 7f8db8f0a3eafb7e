// Names for the backups of files about to be replaced.
#pragma once

// How a destination that already exists is kept.
enum backup_type : int {
  no_backups,                // no backup is made
  simple_backups,            // always NAME followed by simple_backup_suffix
  numbered_existing_backups, // numbered when numbered backups exist, else simple
  numbered_backups           // always NAME.~N~
};

// The suffix of simple backups, initially "~"; process-wide, never freed here.
extern char const *simple_backup_suffix;

// A newly allocated backup name for the existing FILE (the caller frees it). The numbered
// kinds read FILE's directory; an unreadable one counts as holding no backups. A name too
// long for its file system is cut and ends in '~'. BACKUP_TYPE must not be no_backups.
// Memory exhaustion ends the process.
char *find_backup_file_name(char const *file, enum backup_type backup_type);

// The kind named by VERSION or an unambiguous abbreviation of it; numbered_existing_backups
// for a null or empty VERSION. An invalid or ambiguous keyword is reported with CONTEXT
// naming the setting and ends the process through argmatch_die.
// find_backup_file_name(FILE, BACKUP_TYPE), telling in *NUMBERED whether the name is a
// numbered one (which must never replace an existing file) or a simple one (which does).
char *backup_file_name(char const *file, enum backup_type backup_type, bool *numbered);

enum backup_type get_version(char const *context, char const *version);

// get_version(CONTEXT, VERSION) when VERSION is neither null nor empty, otherwise the kind
// named by the environment variable VERSION_CONTROL (context "$VERSION_CONTROL").
enum backup_type xget_version(char const *context, char const *version);
