// Writing a whole count of bytes.
#pragma once

#include <cstddef>

// Writes the COUNT bytes of BUF to FD with safe_write until all are written or a write
// fails. Returns the bytes written; a result below COUNT leaves the failed write's errno,
// or ENOSPC when a write wrote nothing.
size_t full_write(int fd, void const *buf, size_t count);
