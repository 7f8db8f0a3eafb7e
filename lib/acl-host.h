// Replacing a file's access control list: the one place that knows the host's interface.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Kinds of entry.
inline constexpr int USER_OBJ = 1;   // the owner
inline constexpr int GROUP_OBJ = 4;  // the owning group
inline constexpr int OTHER_OBJ = 32; // everyone else

// One entry of an access control list.
struct acl_entry {
  int a_type;            // USER_OBJ, GROUP_OBJ or OTHER_OBJ
  uid_t a_id;            // not meaningful for the three kinds above
  unsigned short a_perm; // read 4, write 2, execute 1
};

// Replaces the access control list of the file open on DESC, or of NAME (symbolic links
// followed) when DESC is -1, with the COUNT ENTRIES in order. On success the file has those
// entries and no others, its permission bits follow them, and its set-user-ID, set-group-ID
// and sticky bits are clear. Returns 0, or -1 with errno: EOPNOTSUPP or ENOSYS when the
// file system keeps no such lists, E2BIG when COUNT is more than a list can hold (nothing
// is changed then).
int acl_replace(char const *name, int desc, acl_entry const *entries, size_t count);

// Whether files created in the directory DIR may inherit extended entries: false only when
// DIR is known to have no default access control list (none set, or a file system without
// such lists); true when it has one or when that cannot be told.
bool acl_default_present(char const *dir);
