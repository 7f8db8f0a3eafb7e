// Several sources into one directory: one after another, or under --sync in batches whose
// new files are made and finished together, their data made durable at once before any of
// them is named, then each put in place, and the file system synced once after that.
#pragma once

struct cp_options;
struct copy_run;

// Places each of the N_FILES sources FILES in the directory TO_DIR, as install_file_in_dir
// would one after another. Under X->sync the new files are made in batches, their data made
// durable together before any of them is named, and their names made durable together after;
// each operand's output lines come in the operands' order. True when every operand was
// placed; each failure is reported.
[[nodiscard]] bool install_files_in_dir(int n_files, char *const *files, char const *to_dir,
                                        struct cp_options const *x, struct copy_run *run);
