/*
 * Replaces a file's access list with three entries cut from the mode, and turns to chmod for
 * special bits or where lists are unsupported.
 */
#include "qset-acl.h"

#include <cerrno>
#include <sys/stat.h>

#include "acl-host.h"
#include "mode-bits.h"

int chmod_or_fchmod(char const *name, int desc, mode_t mode) {
  return desc != -1 ? fchmod(desc, mode) : chmod(name, mode);
}

int qset_acl(char const *name, int desc, mode_t mode) {
  // Each entry takes one octal digit: 04754 gives 7, 5 and 4, and leaves 04000 for chmod.
  acl_entry const entries[] = {
      {USER_OBJ, 0, static_cast<unsigned short>((mode >> 6) & 7)},
      {GROUP_OBJ, 0, static_cast<unsigned short>((mode >> 3) & 7)},
      {OTHER_OBJ, 0, static_cast<unsigned short>(mode & 7)},
  };
  if (acl_replace(name, desc, entries, sizeof entries / sizeof entries[0]) != 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP)
      return chmod_or_fchmod(name, desc, mode);
    return -1;
  }
  // A list cannot carry these bits.
  if (mode & (SET_ID_BITS | S_ISVTX))
    return chmod_or_fchmod(name, desc, mode);
  return 0;
}
