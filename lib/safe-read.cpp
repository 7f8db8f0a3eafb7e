/*
 * Runs read through the shared retry loop, which retries only failures.
 */
#include "safe-read.h"

#include <unistd.h>

#include "safe-rw.h"

ssize_t safe_read(int fd, void *buf, size_t count) {
  return safe_rw(read, fd, buf, count);
}
