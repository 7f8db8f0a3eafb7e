// Reading a whole count of bytes.
#pragma once

#include <cstddef>

// Reads from FD into BUF with safe_read until COUNT bytes are in, end of file or an error.
// Returns the bytes read; a result below COUNT leaves errno 0 at end of file, else the
// errno of the failed read.
size_t full_read(int fd, void *buf, size_t count);
