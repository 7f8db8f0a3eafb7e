#include "safe-io.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "safe-io-internal.h"

ssize_t safe_read(int fd, void *buf, size_t count) {
  return safe_rw(read, fd, buf, count);
}

ssize_t safe_write(int fd, void const *buf, size_t count) {
  return safe_rw(write, fd, buf, count);
}

size_t full_read(int fd, void *buf, size_t count) {
  return full_rw(safe_read, 0, fd, buf, count);
}

size_t full_write(int fd, void const *buf, size_t count) {
  return full_rw(safe_write, ENOSPC, fd, buf, count);
}

int open_safer(char const *file, int flags, ...) {
  mode_t mode = 0;
  // An unnamed file is made with a mode too.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    // mode_t is promoted to int when passed through "...".
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return fd_safer(open(file, flags, mode));
}

int fd_safer(int fd) {
  if (STDIN_FILENO <= fd && fd <= STDERR_FILENO) {
    int moved = dup_safer(fd);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    fd = moved;
  }
  return fd;
}

int dup_safer(int fd) {
  return fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
}

proc_fd_name::proc_fd_name(int fd) {
  snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
}

void unique_fd::reset(int fd) {
  if (0 <= fd_) {
    int const saved_errno = errno;
    close(fd_);
    errno = saved_errno;
  }
  fd_ = fd;
}

int unique_fd::close_checked() {
  return close(release());
}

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
