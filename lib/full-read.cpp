/*
 * Runs the shared transfer loop over safe_read; end of file gives errno 0.
 */
#include "full-read.h"

#include "full-rw.h"
#include "safe-read.h"

size_t full_read(int fd, void *buf, size_t count) {
  return full_rw(safe_read, 0, fd, buf, count);
}
