// The C library's syncs as the code under test sees them when the test program is linked
// with this file. It includes none of the headers that declare them; each passes on to
// the kernel what the armed faults leave alone.
#include "sync-faults.h"

#include <cerrno>
#include <sys/syscall.h>

extern "C" long syscall(long number, ...) noexcept;

sync_faults &sync_faults_now() {
  static sync_faults f;
  return f;
}

extern "C" int syncfs(int fd) noexcept {
  sync_faults &f = sync_faults_now();
  if (f.active) {
    f.syncfs_fds.insert(fd);
    if (f.syncfs_errno != 0) {
      errno = f.syncfs_errno;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_syncfs, fd));
}

extern "C" int fdatasync(int fd) {
  sync_faults &f = sync_faults_now();
  if (f.active) {
    f.fdatasync_fds.insert(fd);
    if (f.failing_fds.count(fd) != 0) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
