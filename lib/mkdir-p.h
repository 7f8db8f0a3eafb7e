// Making a directory with its missing ancestors and giving it its owner and mode.
#pragma once

#include <sys/types.h>

struct savewd;

// Creates DIR with mode MODE, its missing ancestors through MAKE_ANCESTOR (null when they
// exist; called as for mkancesdirs with OPTIONS), tells ANNOUNCE(DIR, OPTIONS) when DIR was
// created, then sets OWNER, GROUP (-1 leaves either) and the bits of MODE_BITS to MODE; an
// existing directory is adjusted too unless PRESERVE_EXISTING. A directory made here is
// adjusted, and an ancestor made here entered, never through a symbolic link put in its
// place; an existing one is reached as named. Changes of directory go through WD and are
// not undone. Returns true on success, and in the parent when a child does the work; false
// after reporting the failure on standard error. DIR is written to and restored, except
// that a failed ancestor leaves it cut after that ancestor. What mkdir gives a new directory
// is learnt once per parent, record and working directory, so neither the working
// directory (but through WD) nor the creation mask may change while WD is used.
bool make_dir_parents(char *dir, struct savewd *wd,
                      int (*make_ancestor)(char const *, char const *, void *), void *options,
                      mode_t mode, void (*announce)(char const *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group, bool preserve_existing);
