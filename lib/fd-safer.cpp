/*
 * Moves a descriptor off 0, 1 or 2 by duplicating it, then closing the original.
 */
#include "fd-safer.h"

#include <cerrno>
#include <unistd.h>

#include "dup-safer.h"

int fd_safer(int fd) {
  if (STDIN_FILENO <= fd && fd <= STDERR_FILENO) {
    int moved = dup_safer(fd);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    fd = moved;
  }
  return fd;
}
