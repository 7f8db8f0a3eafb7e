// Putting a hidden new file under its destination's name, keeping the old destination as
// its backup when one is asked for. Where the file system makes hard links, neither the
// destination nor an existing backup name is ever absent, and the step that changes the
// destination is a rename that replaces it (which, on file systems that order it so, writes
// the new data before the name changes).
#pragma once

struct copy_run;
struct cp_options;
struct pending_file;

// How a placement ended.
enum class placement {
  FAILED,    // reported; the new file is still the record's to remove
  PLACED,    // under the destination name, with no backup made
  BACKED_UP, // under the destination name, the old file under P->backup
};

// Renames P's hidden file over its destination. False after reporting why.
[[nodiscard]] bool put_in_place(struct pending_file *p);

// Puts P's new file under its destination name: when P->backup is set, the file under
// the name becomes the backup (a numbered name never replaces a file: the next number is
// tried, and RUN's record of numbered backups learns each name taken); else it is
// replaced. Runs backing up one name take turns: each locks the file it is about to
// replace (waiting two seconds at most) and, should another file have come under the name
// meanwhile, backs up that one instead. The new file is hidden and closed, or unnamed and
// open: it then gets a hidden name from RUN only once its turn has come, and is closed.
// Reports a failure, except an unnamed file that this process turns out unable to name
// (RUN->link_way is then NONE).
[[nodiscard]] placement place_hidden(struct pending_file *p, struct cp_options const *x,
                                     struct copy_run *run);
