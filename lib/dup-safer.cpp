/*
 * Copies a descriptor to a number above the standard streams.
 */
#include "dup-safer.h"

#include <fcntl.h>
#include <unistd.h>

int dup_safer(int fd) {
  return fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
}
