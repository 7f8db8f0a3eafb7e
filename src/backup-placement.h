// Putting a hidden new file under its destination's name, keeping the old destination as
// its backup when one is asked for. Where the file system makes hard links, neither the
// destination nor an existing backup name is ever absent, and the step that changes the
// destination is a rename that replaces it (which, on file systems that order it so, writes
// the new data before the name changes).
#pragma once

struct cp_options;
struct copy_run;
struct pending_file;

// How a placement ended.
enum class Placed {
  FAILED,    // reported; the new file is still the record's to remove
  PLACED,    // under the destination name, with no backup made
  BACKED_UP, // under the destination name, the old file under P->backup
};

// Renames P's hidden file over its destination. False after reporting why.
[[nodiscard]] bool put_in_place(struct pending_file *p);

// Puts P's hidden file under its destination name: when P->backup is set, the file under
// the name becomes the backup (a numbered name never replaces a file: the next number is
// tried, and RUN's record of numbered backups learns each name taken); else it is
// replaced. Reports a failure.
[[nodiscard]] Placed place_hidden(struct pending_file *p, struct cp_options const *x,
                                  struct copy_run *run);
