#include "opendir-safer.h"

#include <cerrno>
#include <unistd.h>

#include "dup-safer.h"

DIR *opendir_safer(char const *name) {
  DIR *dp = opendir(name);
  if (dp == nullptr)
    return nullptr;
  int fd = dirfd(dp);
  if (fd < STDIN_FILENO || STDERR_FILENO < fd)
    return dp;

  DIR *moved = nullptr;
  int saved_errno;
  int moved_fd = dup_safer(fd);
  if (moved_fd < 0) {
    saved_errno = errno;
  } else {
    moved = fdopendir(moved_fd);
    saved_errno = errno;
    if (moved == nullptr)
      close(moved_fd);
  }
  // The first stream goes in every case: keeping it would hold on to the standard
  // descriptor this function exists to avoid.
  closedir(dp);
  errno = saved_errno;
  return moved;
}
