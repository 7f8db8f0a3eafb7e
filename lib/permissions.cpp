#include "permissions.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <linux/limits.h>
#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "diagnostics.h"
#include "gettext.h"
#include "quotearg.h"
#include "xalloc.h"

namespace {

// The kernel reads a file's access list from this extended attribute: a 4-byte version
// followed by 8-byte entries {tag, permissions, id}, all little-endian.
constexpr char ACCESS_ACL_XATTR[] = "system.posix_acl_access";
constexpr uint32_t ACL_XATTR_VERSION = 2;
constexpr uint32_t ACL_UNDEFINED_ID = static_cast<uint32_t>(-1);
constexpr size_t ACL_XATTR_ENTRY_SIZE = 8;

unsigned char *put_le(unsigned char *p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++)
    *p++ = static_cast<unsigned char>(value >> (8 * i));
  return p;
}

bool id_is_meaningful(int type) {
  return type != USER_OBJ && type != GROUP_OBJ && type != OTHER_OBJ;
}

} // namespace

int acl_replace(char const *name, int desc, acl_entry const *entries, size_t count) {
  // The kernel refuses larger attributes itself; checking first keeps the sizes below
  // from overflowing.
  if (count > XATTR_SIZE_MAX / ACL_XATTR_ENTRY_SIZE) {
    errno = E2BIG;
    return -1;
  }
  size_t size = sizeof(uint32_t) + count * ACL_XATTR_ENTRY_SIZE;
  // The three base entries of every placed file fit on the stack.
  unsigned char small[sizeof(uint32_t) + 8 * ACL_XATTR_ENTRY_SIZE];
  std::unique_ptr<unsigned char, decltype(&free)> big(nullptr, free);
  if (sizeof small < size)
    big.reset(static_cast<unsigned char *>(xmalloc(size)));
  unsigned char *const value = big ? big.get() : small;
  unsigned char *p = put_le(value, ACL_XATTR_VERSION, 4);
  for (size_t i = 0; i < count; i++) {
    acl_entry const &e = entries[i];
    p = put_le(p, static_cast<uint32_t>(e.a_type), 2);
    p = put_le(p, e.a_perm, 2);
    p = put_le(p, id_is_meaningful(e.a_type) ? static_cast<uint32_t>(e.a_id) : ACL_UNDEFINED_ID, 4);
  }

  int r = desc != -1 ? fsetxattr(desc, ACCESS_ACL_XATTR, value, size, 0)
                     : setxattr(name, ACCESS_ACL_XATTR, value, size, 0);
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

bool acl_default_present(char const *dir) {
  if (getxattr(dir, "system.posix_acl_default", nullptr, 0) >= 0)
    return true;
  return !(errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS);
}

int chmod_or_fchmod(char const *name, int desc, mode_t mode) {
  return desc != -1 ? fchmod(desc, mode) : chmod(name, mode);
}

int qset_acl(char const *name, int desc, mode_t mode) {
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

int set_acl(char const *name, int desc, mode_t mode) {
  int r = qset_acl(name, desc, mode);
  if (r != 0)
    error(0, errno, _("setting permissions for %s"), quote(name));
  return r;
}
