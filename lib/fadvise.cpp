#include "fadvise.h"

#include <cerrno>
#include <fcntl.h>

void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice) {
  static constexpr int host_advice[] = {POSIX_FADV_NORMAL,   POSIX_FADV_SEQUENTIAL,
                                        POSIX_FADV_NOREUSE,  POSIX_FADV_DONTNEED,
                                        POSIX_FADV_WILLNEED, POSIX_FADV_RANDOM};
  // posix_fadvise returns its error rather than setting errno; a hint that is refused
  // changes nothing, so its result is dropped.
  int saved_errno = errno;
  (void)posix_fadvise(fd, offset, len, host_advice[advice]);
  errno = saved_errno;
}
