/*
 * Runs the shared transfer loop over safe_write; a zero-byte write gives ENOSPC.
 */
#include "full-write.h"

#include <cerrno>

#include "full-rw.h"
#include "safe-write.h"

size_t full_write(int fd, void const *buf, size_t count) {
  return full_rw(safe_write, ENOSPC, fd, buf, count);
}
