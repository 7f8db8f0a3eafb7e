// Making the ancestors of a file name one component at a time.
#pragma once

#include <cstddef>

struct savewd;

// Walks FILE from left to right; for each ancestor except "." and ".." calls
// MAKE_DIR(name so far, ancestor's component, MAKE_DIR_ARG) to create it in the current
// working directory (0 created, -1 with errno not created), then enters it through WD,
// never through a symbolic link when MAKE_DIR has just created it.
// Returns the offset of FILE's last component, relative to the new working directory;
// -1 with errno when an ancestor cannot be entered (FILE is then left cut after it);
// -2 in the parent when a child does the rest. FILE is modified and restored otherwise.
ptrdiff_t mkancesdirs(char *file, struct savewd *wd,
                      int (*make_dir)(char const *, char const *, void *), void *make_dir_arg);
