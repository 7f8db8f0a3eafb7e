#include "dirchownmod.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "mode-bits.h"

namespace {

constexpr mode_t any_execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;

// The kernel's change of mode that takes flags; older kernels answer ENOSYS.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// fchmod that also takes a descriptor opened for the name alone (O_PATH), which fchmod
// itself refuses with EBADF.
int fchmod_any(int fd, mode_t mode) {
  static bool have_fchmodat2 = true;
  if (have_fchmodat2) {
    if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
      return 0;
    // A filter on system calls may refuse one it does not know with EPERM; the older
    // ways below then give the real answer.
    if (errno == ENOSYS)
      have_fchmodat2 = false;
    else if (errno != EPERM)
      return -1;
  }
  if (fchmod(fd, mode) == 0)
    return 0;
  if (errno != EBADF)
    return -1;
  // The descriptor's entry in the process's table leads to the directory itself.
  char name[sizeof "/proc/self/fd/" + 3 * sizeof fd];
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return chmod(name, mode);
}

} // namespace

int dirchownmod(int fd, char const *dir, mode_t mkdir_mode, uid_t owner, gid_t group, mode_t mode,
                mode_t mode_bits) {
  struct stat st;
  int result = 0 <= fd ? fstat(fd, &st) : stat(dir, &st);

  if (result == 0) {
    mode_t dir_mode = st.st_mode;
    if (!S_ISDIR(dir_mode)) {
      errno = ENOTDIR;
      result = -1;
    } else {
      // Bits whose value is unknown after a change of owner, which may clear them.
      mode_t indeterminate = 0;

      if ((owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
          (group != static_cast<gid_t>(-1) && group != st.st_gid)) {
        // A directory made just now must not be reached through a link put in its place;
        // an existing one may have been named through a link on purpose.
        if (0 <= fd)
          result = fchownat(fd, "", owner, group, AT_EMPTY_PATH);
        else if (mkdir_mode != static_cast<mode_t>(-1))
          result = lchown(dir, owner, group);
        else
          result = chown(dir, owner, group);
        if (result == 0 && (dir_mode & any_execute_bits))
          indeterminate = dir_mode & SET_ID_BITS;
      }

      if (result == 0 && (((dir_mode ^ mode) | indeterminate) & mode_bits)) {
        mode_t chmod_mode = mode | (dir_mode & CHMOD_MODE_BITS & ~mode_bits);
        result = 0 <= fd ? fchmod_any(fd, chmod_mode) : chmod(dir, chmod_mode);
      }
    }
  }

  if (0 <= fd) {
    if (result == 0) {
      result = close(fd);
    } else {
      int saved_errno = errno;
      close(fd);
      errno = saved_errno;
    }
  }

  return result;
}
