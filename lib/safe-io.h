// Descriptor helpers: reads and writes that survive interruption and oversized requests,
// loops that transfer a whole count of bytes, opening of files and directories such that
// the result never takes one of the standard descriptors 0 to 2, and the access-pattern
// hint. None of them writes a diagnostic; each leaves the cause of a failure in errno.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Reads up to COUNT bytes from FD into BUF, retrying on EINTR and clamping a COUNT the
// system refuses as too large. Returns the bytes read, 0 at end of file, or -1 with errno.
[[nodiscard]] ssize_t safe_read(int fd, void *buf, size_t count);

// Writes up to COUNT bytes of BUF to FD, retrying on EINTR and clamping a COUNT the
// system refuses as too large. Returns the bytes written or -1 with errno set.
[[nodiscard]] ssize_t safe_write(int fd, void const *buf, size_t count);

// Reads from FD into BUF with safe_read until COUNT bytes are in, end of file or an error.
// Returns the bytes read; a result below COUNT leaves errno 0 at end of file, else the
// errno of the failed read.
[[nodiscard]] size_t full_read(int fd, void *buf, size_t count);

// Writes the COUNT bytes of BUF to FD with safe_write until all are written or a write
// fails. Returns the bytes written; a result below COUNT leaves the failed write's errno,
// or ENOSPC when a write wrote nothing.
[[nodiscard]] size_t full_write(int fd, void const *buf, size_t count);

// Opens FILE with FLAGS; the permission bits (a mode_t, passed as a variadic argument) are
// read only when FLAGS has O_CREAT or O_TMPFILE. Returns a descriptor of 3 or more, owned by
// the caller, or -1 with errno set. Descriptors 0 to 2 are left as they were, even when closed.
[[nodiscard]] int open_safer(char const *file, int flags, ...);

// When FD is 0, 1 or 2, returns dup_safer(FD) and closes FD, keeping the errno of the
// duplication (so on failure the result is -1 and FD is closed all the same).
// Any other FD, -1 included, is returned unchanged without touching errno.
[[nodiscard]] int fd_safer(int fd);

// Duplicates FD onto the lowest free descriptor not below 3 (fcntl F_DUPFD).
// Returns the new descriptor, owned by the caller, or -1 with errno set; FD stays open.
[[nodiscard]] int dup_safer(int fd);

// The name under /proc that leads to the file open on a descriptor, for the calls that take
// only names; it works wherever /proc is mounted.
struct proc_fd_name {
  explicit proc_fd_name(int fd);
  char text[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
};

// Owns an open descriptor and closes it when it goes, keeping errno as it was, so that a
// failure being reported still carries its own cause.
class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(unique_fd const &) = delete;
  unique_fd &operator=(unique_fd const &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return 0 <= fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int const fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any (errno kept), and holds FD instead.
  void reset(int fd = -1);
  // Closes the descriptor held; 0, or -1 with errno set by close. Holds none afterwards.
  [[nodiscard]] int close_checked();

private:
  int fd_ = -1;
};

// The ways a range of a file can be said to be used, as the host's hints name them.
enum fadvice_t {
  FADVISE_NORMAL = 0,
  FADVISE_SEQUENTIAL = 1,
  FADVISE_NOREUSE = 2,
  FADVISE_DONTNEED = 3,
  FADVISE_WILLNEED = 4,
  FADVISE_RANDOM = 5,
};

// Hints that the LEN bytes of FD from OFFSET (0 and 0: the whole file) will be used as
// ADVICE says. A hint only: a refused hint reports nothing and leaves errno alone.
void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice);
