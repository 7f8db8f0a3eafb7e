// write() that survives interruption and oversized requests.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes up to COUNT bytes of BUF to FD, retrying on EINTR and clamping a COUNT the
// system refuses as too large. Returns the bytes written or -1 with errno set.
ssize_t safe_write(int fd, void const *buf, size_t count);
