// The retry loops behind safe_read, safe_write, full_read and full_write, declared apart so
// that their tests can drive them with scripted transfers. The program includes safe-io.h.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <sys/types.h>
#include <type_traits>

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

// Calls TRANSFER (safe_read, safe_write or a call of the same shape) on what remains of
// the COUNT bytes at BUF until all are done, TRANSFER fails, or it transfers 0 bytes;
// the last case sets errno to ZERO_ERRNO. Returns the bytes transferred; COUNT 0 calls
// nothing and returns 0.
template <typename Buf>
size_t full_rw(ssize_t (*transfer)(int, Buf, size_t), int zero_errno, int fd, Buf buf,
               size_t count) {
  using byte = std::conditional_t<std::is_const_v<std::remove_pointer_t<Buf>>, char const, char>;
  byte *ptr = static_cast<byte *>(buf);
  size_t total = 0;
  while (count > 0) {
    ssize_t n = transfer(fd, ptr, count);
    if (n < 0)
      break;
    if (n == 0) {
      errno = zero_errno;
      break;
    }
    total += static_cast<size_t>(n);
    ptr += n;
    count -= static_cast<size_t>(n);
  }
  return total;
}
