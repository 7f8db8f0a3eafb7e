#include "utimens.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

// The host's nanosecond calls are used throughout: a copy made with its source's times
// must carry them to the nanosecond wherever the file system keeps that much.
int fdutimens(int fd, char const *file, struct timespec const timespec[2]) {
  struct timespec ts[2];
  struct timespec const *times = nullptr;
  if (timespec != nullptr) {
    ts[0] = timespec[0];
    ts[1] = timespec[1];
    // Checked here rather than left to the host, which would read the out-of-range
    // values UTIME_NOW and UTIME_OMIT as requests instead of refusing them.
    for (struct timespec const &t : ts)
      if (t.tv_nsec < 0 || t.tv_nsec > 999999999) {
        errno = EINVAL;
        return -1;
      }
    times = ts;
  }
  if (fd < 0 && file == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (fd < 0)
    return utimensat(AT_FDCWD, file, times, 0);
  if (futimens(fd, times) == 0)
    return 0;
  if (file == nullptr)
    return -1;
  return utimensat(AT_FDCWD, file, times, 0);
}

int utimens(char const *file, struct timespec const timespec[2]) {
  return fdutimens(-1, file, timespec);
}
