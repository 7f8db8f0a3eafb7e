// Permission bits and access control lists: the named sets of mode bits, setting a file's
// permissions with its access control list, and telling whether a file carries more than
// its mode allows (extended entries, capabilities). The only module that knows the host's
// interface to those lists.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Read, write and execute for owner, group and others.
inline constexpr mode_t S_IRWXUGO = S_IRWXU | S_IRWXG | S_IRWXO;

// The set-user-ID and set-group-ID bits.
inline constexpr mode_t SET_ID_BITS = S_ISUID | S_ISGID;

// All twelve bits a change of mode sets, the special ones included.
inline constexpr mode_t CHMOD_MODE_BITS = SET_ID_BITS | S_ISVTX | S_IRWXUGO;

// What a file carries beyond its owner, group and permission bits that decides what it
// allows: extended access-list entries, or file capabilities.
enum class permission_extras {
  none,    // neither
  present, // one of them, or both
  unknown, // the file could not be asked
};

// Asks the file open on FD whether it carries an access control list with entries beyond
// the owner, group and other ones, or file capabilities. A file system that keeps neither
// answers none. Usually one system call; touches only errno.
[[nodiscard]] permission_extras permission_extras_of(int fd);

// Whether files created in the directory open on DIR (a descriptor of any kind, or
// AT_FDCWD) may inherit extended entries: false only when it is known to have no default
// access control list (none set, or a file system without such lists); true when it has
// one or when that cannot be told. Touches only errno.
[[nodiscard]] bool acl_default_present(int dir);

// Whether the file open on DESC has an access control list with entries beyond its
// permission bits (inherited from a default list, say); true also when that cannot be told.
[[nodiscard]] bool acl_extended(int desc);

// Makes the permissions of the file open on DESC, or of NAME when DESC is -1, exactly MODE
// (set-user-ID, set-group-ID and sticky bits included): its access control list becomes the
// owner, group and other entries of MODE, with no extended entries left. On a file system
// without such lists the mode alone is changed. Returns 0, or -1 with errno set.
[[nodiscard]] int qset_acl(char const *name, int desc, mode_t mode);

// fchmod(DESC, MODE) when DESC is not -1, else chmod(NAME, MODE); returns that call's result.
[[nodiscard]] int chmod_or_fchmod(char const *name, int desc, mode_t mode);

// Reports "cannot change permissions of NAME", NAME quoted, with the text of ERR on
// standard error (the program goes on).
void report_cannot_change_permissions(int err, char const *name);
