#include "permissions.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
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

// The kernel keeps a file's capabilities in this attribute.
constexpr char CAPABILITY_XATTR[] = "security.capability";

// Room for the attribute names of an ordinary file; a longer list is asked name by name.
constexpr size_t NAME_LIST_SIZE = 1024;

// Room for an access list of many entries; a longer one has extended entries for sure.
constexpr size_t ACL_VALUE_SIZE = 4 + 64 * ACL_XATTR_ENTRY_SIZE;

uint32_t get_le(unsigned char const *p, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; i--)
    value = value << 8 | p[i];
  return value;
}

// Whether the access list of the file open on FD has an entry other than the base ones.
// The kernel drops a list that the mode bits express, so one that is there usually has.
permission_extras acl_extras(int fd) {
  unsigned char value[ACL_VALUE_SIZE];
  ssize_t const size = fgetxattr(fd, ACCESS_ACL_XATTR, value, sizeof value);
  if (size < 0)
    return errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS ? permission_extras::none
           : errno == ERANGE                                          ? permission_extras::present
                                                                      : permission_extras::unknown;
  if (size < 4 || (size - 4) % ACL_XATTR_ENTRY_SIZE != 0)
    return permission_extras::unknown;
  for (ssize_t at = 4; at < size; at += ACL_XATTR_ENTRY_SIZE) {
    uint32_t const tag = get_le(value + at, 2);
    if (std::find(std::begin(BASE_TAGS), std::end(BASE_TAGS), tag) == std::end(BASE_TAGS))
      return permission_extras::present;
  }
  return permission_extras::none;
}

// Whether the file open on FD has the attribute NAME at all.
permission_extras has_xattr(int fd, char const *name) {
  if (fgetxattr(fd, name, nullptr, 0) >= 0)
    return permission_extras::present;
  return errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS ? permission_extras::none
                                                                    : permission_extras::unknown;
}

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

permission_extras permission_extras_of(int fd) {
  int const saved_errno = errno;
  // One listing of the names tells most files apart: the common file has no attribute.
  char names[NAME_LIST_SIZE];
  ssize_t const size = flistxattr(fd, names, sizeof names);
  bool acl = false, capabilities = false;
  if (size >= 0) {
    for (char const *name = names; name < names + size; name += strlen(name) + 1) {
      acl = acl || strcmp(name, ACCESS_ACL_XATTR) == 0;
      capabilities = capabilities || strcmp(name, CAPABILITY_XATTR) == 0;
    }
  } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
    errno = saved_errno;
    return permission_extras::none;
  } else if (errno == ERANGE) {
    acl = capabilities = true; // too many names to list here: ask for each
  } else {
    errno = saved_errno;
    return permission_extras::unknown;
  }
  permission_extras result = permission_extras::none;
  if (capabilities)
    result = has_xattr(fd, CAPABILITY_XATTR);
  if (acl && result == permission_extras::none)
    result = acl_extras(fd);
  errno = saved_errno;
  return result;
}

bool acl_default_present(int dir) {
  // A descriptor that only pins the directory cannot be asked for attributes.
  unique_fd const fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return true;
  return fgetxattr(fd.get(), "system.posix_acl_default", nullptr, 0) >= 0 ||
         !(errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS);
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

void report_cannot_change_permissions(int err, char const *name) {
  error(0, err, _("cannot change permissions of %s"), quote(name));
}
