// read() that survives interruption and oversized requests.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Reads up to COUNT bytes from FD into BUF, retrying on EINTR and clamping a COUNT the
// system refuses as too large. Returns the bytes read, 0 at end of file, or -1 with errno.
ssize_t safe_read(int fd, void *buf, size_t count);
