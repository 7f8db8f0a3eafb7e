// Placing one file: the comparison under -C, the manifest's say, the new file made and
// finished (stripped, given its attributes), made durable, put in place and recorded. The
// file forms below take these steps in this order, and so does the durable batch.
#pragma once

#include <sys/stat.h>

struct cp_options;
struct copy_run;
struct pending_file;
struct source_file;

// Places FROM under the full destination name TO as X asks, as one placement of RUN. True
// when every step succeeded; false after the failing step reported why on standard error.
[[nodiscard]] bool install_file_in_file(char const *from, char const *to,
                                        struct cp_options const *x, struct copy_run *run);

// Places FROM in the directory TO_DIR under FROM's last name component.
[[nodiscard]] bool install_file_in_dir(char const *from, char const *to_dir,
                                       struct cp_options const *x, struct copy_run *run);

// The steps, each reporting its own failure.

// Whether the destination TO may be placed under RUN's manifest root, when one is kept;
// one that may not is reported.
[[nodiscard]] bool recordable(char const *to, struct copy_run *run);

// Records the destination TO that a comparison left as it was: it is still part of what the
// run installs. False after reporting why.
[[nodiscard]] bool record_unchanged(char const *to, struct copy_run *run);

// Makes the new file of FROM (opened as *SOURCE) for TO into *P, strips it when X asks and
// gives it its attributes; when RUN keeps a manifest, *PLACED then shows the file as it will
// be named. False after reporting why, with nothing left of the new file.
[[nodiscard]] bool make_new_file(char const *from, char const *to, struct cp_options const *x,
                                 struct copy_run *run, struct source_file *source,
                                 struct pending_file *p, struct stat *placed);

// Records P, just placed as *PLACED showed it before, and the backup it made, in RUN's
// manifest when one is kept. False after reporting why; the backup is recorded all the same.
[[nodiscard]] bool record_placement(struct pending_file const *p, struct stat const &placed,
                                    struct copy_run *run);
