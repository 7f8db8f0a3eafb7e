#include "chmod-nofollow.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's change of mode that takes flags, in one call. The number is shared by
// every architecture; older kernels answer ENOSYS.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

int chmod_no_follow(char const *name, mode_t mode) {
  static bool have_fchmodat2 = true;
  if (have_fchmodat2) {
    long r = syscall(SYS_fchmodat2, AT_FDCWD, name, mode, AT_SYMLINK_NOFOLLOW);
    if (r == 0 || errno != ENOSYS)
      return r == 0 ? 0 : -1;
    have_fchmodat2 = false;
  }
  // The C library's emulation: open the name without following it, then change the mode
  // through the process's descriptor table.
  return fchmodat(AT_FDCWD, name, mode, AT_SYMLINK_NOFOLLOW);
}
