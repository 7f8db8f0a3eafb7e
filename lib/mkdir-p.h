// Making a directory with its missing ancestors and giving it its owner and mode: the walk
// that makes or opens each ancestor relative to the one before, the adjustment of owner,
// group and mode through a descriptor that changes only what differs, and the two together.
// The working directory never changes.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "safe-io.h"

// Ancestors get this mode whatever the directory itself is to get; the creation mask is 0.
inline constexpr mode_t ANCESTOR_MODE = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// Told NAME (the operand cut just after the directory) for each directory a walk makes.
using made_dir_fn = void (*)(char const *name, void const *arg);

// What a directory operand must become.
struct dir_spec {
  mode_t mode;      // its permission bits
  mode_t mode_bits; // which of those bits must be enforced
  uid_t owner;      // owner to give, or -1
  gid_t group;      // group to give, or -1
  made_dir_fn made; // told about each directory made, the operand's own among them
  void const *made_arg;
};

// What a run has learnt of making directories, for its next operands: the parent of the
// latest operand, kept open for the next one named under the same leading directories, and
// what mkdir gave a new directory there. Owned by the caller for one run; a fresh record
// knows nothing.
struct mkdir_memory {
  unique_fd parent;          // the latest parent, or none for the working directory
  bool parent_known = false; // parent and parent_name hold the latest parent
  size_t parent_len = 0;     // the bytes of the operand before its last component
  char parent_name[256] = {};
  bool made_known = false; // the fields below hold what mkdir gave in that parent
  mode_t mkdir_mode = 0;   // what was asked
  mode_t made = 0;         // the permission bits the directory got
  bool euid_known = false; // euid holds the process's effective user ID
  uid_t euid = 0;
};

// Walks the leading directories of FILE (all but its last component) from the working
// directory: each is made (mode ANCESTOR_MODE, MADE(FILE cut after it, MADE_ARG) told) or
// found, and then opened relative to the one before; one just made is opened only if no
// symbolic link has been put in its place, one that was there is reached as named. ".." is
// only opened. Sets *LAST to FILE's last component. Returns a descriptor of the last
// leading directory, owned by the caller; AT_FDCWD when FILE has no leading directory but
// "."; -1 with errno when one cannot be made or opened, FILE then left cut after it (FILE
// is written to and restored otherwise).
[[nodiscard]] int walk_ancestors(char *file, char **last, made_dir_fn made, void const *made_arg);

// Makes DIR with its missing ancestors and gives it SPEC's owner, group and the bits of
// SPEC's mode_bits; an existing directory, reached as named (links and all), is adjusted
// too. A directory made here is kept closed to other users until its owner and special
// bits are final, and is adjusted only through a descriptor, never through a symbolic link
// or a directory someone else put in its place. MEMORY carries what the run has learnt
// from one operand to the next, so neither the working directory nor the creation mask
// may change while it is in use. True on success; false after reporting the failure on
// standard error. DIR is written to and restored, but a failed ancestor leaves it cut
// after that ancestor.
[[nodiscard]] bool make_dir_parents(char *dir, struct dir_spec const &spec,
                                    struct mkdir_memory *memory);

// Reports "cannot create directory SHOWN" with the text of ERR (none when ERR is 0) on
// standard error; SHOWN is written as given, so the caller decides whether it is quoted.
void report_cannot_create_directory(int err, char const *shown);

// Gives the directory open on FD (opened for reading, or for the name alone) OWNER and
// GROUP (-1 leaves either) and the bits of MODE_BITS as in MODE, changing only what
// differs; ST is its status, just taken through FD. Returns 0, or -1 with errno (ENOTDIR
// when it is no directory).
[[nodiscard]] int adjust_directory(int fd, struct stat const &st, uid_t owner, gid_t group,
                                   mode_t mode, mode_t mode_bits);
