// Making a directory with its missing ancestors and giving it its owner and mode: the walk
// that makes the ancestors one component at a time, the adjustment of owner, group and mode
// that changes only what differs, and the two together.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct savewd;

// What a run has learnt of making directories, for the next operands: what mkdir gave in
// the parent of the latest one, and whether the latest walk found every ancestor there.
// Owned by the caller for one run; a fresh record knows nothing.
struct mkdir_memory {
  bool known = false;           // the fields below hold an outcome
  unsigned long epoch = 0;      // savewd_epoch() when seen
  mode_t mkdir_mode = 0;        // what was asked
  mode_t made = 0;              // the permission bits the directory got
  size_t parent_len = 0;        // the bytes of the name before its last component
  char parent[256] = {};        // that parent's name
  bool whole_name_first = true; // the latest walk made no ancestor: try the whole name first
};

// Creates DIR with mode MODE, its missing ancestors through MAKE_ANCESTOR (called as for
// mkancesdirs with OPTIONS), tells ANNOUNCE(DIR, OPTIONS) when DIR was created, then sets
// OWNER, GROUP (-1 leaves either) and the bits of MODE_BITS to MODE; an existing directory
// is adjusted too. A directory made here is
// adjusted, and an ancestor made here entered, never through a symbolic link put in its
// place; an existing one is reached as named. Changes of directory go through WD and are
// not undone. Returns true on success, and in the parent when a child does the work; false
// after reporting the failure on standard error. DIR is written to and restored, except
// that a failed ancestor leaves it cut after that ancestor. What mkdir gives a new directory
// is learnt once per parent, record and working directory, so neither the working
// directory (but through WD) nor the creation mask may change while WD is used; MEMORY
// keeps what is learnt from one operand to the next.
bool make_dir_parents(char *dir, struct savewd *wd, struct mkdir_memory *memory,
                      int (*make_ancestor)(char const *, char const *, void *), void *options,
                      mode_t mode, void (*announce)(char const *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group);

// Calls VISIT(component, len, sep) for each leading component of FILE, left to right, but
// the "." ones: COMPONENT is its first byte, LEN its length, SEP the first '/' after it,
// which VISIT may overwrite while it works and must put back to go on. Repeated and
// trailing slashes make no component. Stops at the first nonzero result of VISIT and
// returns it; otherwise 0, with *LAST at the start of FILE's last component.
template <typename Visit> ptrdiff_t visit_ancestors(char *file, char **last, Visit &&visit) {
  char *component = file;
  char *sep = nullptr; // the first '/' after the component's last byte that is not one
  for (char *p = file; *p != '\0'; p++) {
    char *next = p + 1;
    if (*next == '/') {
      if (*p != '/')
        sep = next;
    } else if (*p == '/' && *next != '\0' && sep != nullptr) {
      ptrdiff_t const len = sep - component;
      if (!(len == 1 && component[0] == '.')) {
        ptrdiff_t const r = visit(component, len, sep);
        if (r != 0)
          return r;
      }
      component = next;
    }
  }
  *last = component;
  return 0;
}

// Walks FILE from left to right; for each ancestor except "." and ".." calls
// MAKE_DIR(name so far, ancestor's component, MAKE_DIR_ARG) to create it in the current
// working directory (0 created, -1 with errno not created), then enters it through WD,
// never through a symbolic link when MAKE_DIR has just created it.
// Returns the offset of FILE's last component, relative to the new working directory;
// -1 with errno when an ancestor cannot be entered (FILE is then left cut after it);
// -2 in the parent when a child does the rest. FILE is modified and restored otherwise.
ptrdiff_t mkancesdirs(char *file, struct savewd *wd,
                      int (*make_dir)(char const *, char const *, void *), void *make_dir_arg);

// Sets DIR's owner and group (-1 leaves either) and the permission bits in MODE_BITS to
// those of MODE, through FD when it is 0 or more (opened for reading, or for the name alone
// with O_PATH), else by the name DIR. MKDIR_MODE is the mode DIR was just created with, or
// (mode_t) -1 when it already existed (a name is then allowed to lead through a symbolic
// link). FD is always closed. Returns 0, or -1 with errno (ENOTDIR when DIR is not a
// directory).
int dirchownmod(int fd, char const *dir, mode_t mkdir_mode, uid_t owner, gid_t group, mode_t mode,
                mode_t mode_bits);
