#include "permissions.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "diagnostics.h"
#include "gettext.h"
#include "quotearg.h"
#include "safe-io.h"

namespace {

// The kernel reads a file's access list from this extended attribute: a 4-byte version
// followed by 8-byte entries {tag, permissions, id}, all little-endian.
constexpr char ACCESS_ACL_XATTR[] = "system.posix_acl_access";
constexpr uint32_t ACL_XATTR_VERSION = 2;
constexpr uint32_t ACL_UNDEFINED_ID = static_cast<uint32_t>(-1);
constexpr size_t ACL_XATTR_ENTRY_SIZE = 8;

// The tags of the three entries every list holds, in the order the kernel wants them: the
// owner, the owning group, everyone else. None of them carries an id.
constexpr uint32_t BASE_TAGS[] = {1, 4, 32};

unsigned char *put_le(unsigned char *p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++)
    *p++ = static_cast<unsigned char>(value >> (8 * i));
  return p;
}

// Replaces the access control list of the file open on DESC, or of NAME (symbolic links
// followed) when DESC is -1, with the three base entries of MODE's permission bits. On
// success the file has no extended entries, its permission bits are MODE's and its
// set-user-ID, set-group-ID and sticky bits are clear. Returns 0, or -1 with errno:
// EOPNOTSUPP or ENOSYS when the file system keeps no such lists.
int acl_replace(char const *name, int desc, mode_t mode) {
  unsigned char value[sizeof(uint32_t) + std::size(BASE_TAGS) * ACL_XATTR_ENTRY_SIZE];
  unsigned char *p = put_le(value, ACL_XATTR_VERSION, 4);
  int shift = 6;
  for (uint32_t tag : BASE_TAGS) {
    p = put_le(p, tag, 2);
    p = put_le(p, (mode >> shift) & 7, 2);
    p = put_le(p, ACL_UNDEFINED_ID, 4);
    shift -= 3;
  }

  int r = desc != -1 ? fsetxattr(desc, ACCESS_ACL_XATTR, value, sizeof value, 0)
                     : setxattr(name, ACCESS_ACL_XATTR, value, sizeof value, 0);
  if (r != 0)
    return -1;

  // The kernel takes the permission bits from the list but keeps the set-user-ID,
  // set-group-ID and sticky bits the file had; a list says nothing of them, so they go.
  struct stat st;
  r = desc != -1 ? fstat(desc, &st) : stat(name, &st);
  if (r != 0)
    return -1;
  if ((st.st_mode & (SET_ID_BITS | S_ISVTX)) == 0)
    return 0;
  mode_t perms = st.st_mode & S_IRWXUGO;
  return desc != -1 ? fchmod(desc, perms) : chmod(name, perms);
}

} // namespace

bool acl_default_present(char const *dir) {
  if (getxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0)
    return true;
  return !(errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS);
}

bool acl_extended(int desc) {
  // The kernel keeps no list for a file whose list its mode says all of.
  if (fgetxattr(desc, ACCESS_ACL_XATTR, nullptr, 0) >= 0)
    return true;
  return !(errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS);
}

int chmod_or_fchmod(char const *name, int desc, mode_t mode) {
  return desc != -1 ? fchmod(desc, mode) : chmod(name, mode);
}

int qset_acl(char const *name, int desc, mode_t mode) {
  if (acl_replace(name, desc, mode) != 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP)
      return chmod_or_fchmod(name, desc, mode);
    return -1;
  }
  // A list cannot carry these bits.
  if (mode & (SET_ID_BITS | S_ISVTX))
    return chmod_or_fchmod(name, desc, mode);
  return 0;
}

int set_acl(char const *name, int desc, mode_t mode) {
  int r = qset_acl(name, desc, mode);
  if (r != 0)
    error(0, errno, _("setting permissions for %s"), quote(name));
  return r;
}
