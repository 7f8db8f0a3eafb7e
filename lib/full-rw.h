// The loop shared by full_read and full_write.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>
#include <type_traits>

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
