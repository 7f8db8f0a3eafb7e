// Putting a hidden new file under its destination's name, keeping the old destination as
// its backup when one is asked for. The new file takes the destination's name in the same
// step that takes the old file out from under it (an exchange of the two names), so the
// name is never absent and whatever was under it at that moment is the one kept; nothing
// waits on a lock.
#pragma once

#include "backupfile.h"

struct copy_run;
struct cp_options;
struct dest_dir;
struct pending_file;

// How a placement ended.
enum class placement {
  FAILED,    // reported; the new file is still the record's to remove
  PLACED,    // under the destination name, with no backup made
  BACKED_UP, // under the destination name, the old file under P->backup
  GONE,      // nothing is under the name any more: the new file, now hidden, is still to be
             // placed as a new name
  CHANGED,   // what came out from under the name was a directory put there since the checks;
             // it went back, and the destination is to be checked again
};

// A newly allocated backup name for DST_NAME, placed in the pinned directory D, of the kind
// TYPE (not no_backups): D's name as the caller gave it and the entry inside D. The numbered
// kinds look into D through its descriptor, with RUN's record of numbered backups (made at
// the first such look); a simple one ends in SUFFIX. *NUMBERED tells whether the name is
// numbered (and so must never replace a file).
[[nodiscard]] char *backup_name(struct dest_dir const *d, char const *dst_name,
                                enum backup_type type, char const *suffix, struct copy_run *run,
                                bool *numbered);

// Tells RUN's record of numbered backups that P->backup now exists.
void backup_made(struct pending_file const *p, struct copy_run *run);

// Puts P's new file under its destination name, replacing what is there: when P->backup is
// set, what comes out from under the name becomes the backup (a numbered name never
// replaces a file: the next number is tried, and RUN's record of numbered backups learns
// each name taken). Where the host or file system cannot exchange two names, the old file
// is renamed to the backup name first and the new one then takes the free name without
// replacing anything, its data synced first. The new data are written out before any name
// changes, but on a file system that keeps nothing over a power cut. The
// signals the handlers catch are held back
// while the names change. The new file is hidden and closed, or unnamed and open: it then
// gets a hidden name from RUN only now, and is closed. Reports a failure, except an unnamed
// file that this process turns out unable to name (RUN->link_way is then NONE).
[[nodiscard]] placement place_hidden(struct pending_file *p, struct cp_options const *x,
                                     struct copy_run *run);
