// The retry loop shared by safe_read and safe_write.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <sys/types.h>

// The largest int with its low 13 bits cleared: a count some kernels still accept when
// they refuse a larger one with EINVAL.
inline constexpr size_t SYS_BUFSIZE_MAX = INT_MAX & ~size_t{8191};

// Calls TRANSFER(FD, BUF, COUNT) (read or write, or a call of the same shape) until it
// does not fail with EINTR; a COUNT above SYS_BUFSIZE_MAX refused with EINVAL is retried
// as SYS_BUFSIZE_MAX. Returns TRANSFER's result; -1 leaves TRANSFER's errno.
template <typename Buf>
ssize_t safe_rw(ssize_t (*transfer)(int, Buf, size_t), int fd, Buf buf, size_t count) {
  for (;;) {
    ssize_t result = transfer(fd, buf, count);
    if (result >= 0)
      return result;
    if (errno == EINTR)
      continue;
    if (errno == EINVAL && count > SYS_BUFSIZE_MAX)
      count = SYS_BUFSIZE_MAX;
    else
      return result;
  }
}
