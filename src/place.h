// Placing one file: the optional comparison, the copy, the strip, the attributes, then the
// new file put in place.
#pragma once

#include <sys/types.h>

struct cp_options;
struct copy_run;

// Places FROM under the full destination name TO as X asks, as one placement of RUN. True
// when every step succeeded; false after the failing step reported why on standard error.
[[nodiscard]] bool install_file_in_file(char const *from, char const *to,
                                        struct cp_options const *x, struct copy_run *run);

// Places FROM in the directory TO_DIR under FROM's last name component.
[[nodiscard]] bool install_file_in_dir(char const *from, char const *to_dir,
                                       struct cp_options const *x, struct copy_run *run);

// Places each of the N_FILES sources FILES in the directory TO_DIR, as install_file_in_dir
// would one after another. Under X->sync the new files are made in batches, their data made
// durable together before any of them is named, and their names made durable together after.
// True when every operand was placed; each failure is reported.
[[nodiscard]] bool install_files_in_dir(int n_files, char *const *files, char const *to_dir,
                                        struct cp_options const *x, struct copy_run *run);

// True when INPUT has a bit beyond the file type and the nine permission bits: a special
// bit or one above the type.
bool extra_mode(mode_t input);
