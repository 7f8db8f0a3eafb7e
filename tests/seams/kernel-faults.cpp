// The C library's read, fstat and kernel copy, as the code under test sees them when the
// test program is linked with this file. It includes none of the headers that declare
// them, so that no fortified inline wrapper of theirs meets these definitions; each passes
// on to the kernel what the armed faults leave alone.
#include "kernel-faults.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

extern "C" long syscall(long number, ...) noexcept;

kernel_faults &faults() {
  static kernel_faults f;
  return f;
}

extern "C" int fstat(int fd, struct stat *st) noexcept {
  long r = syscall(SYS_newfstatat, fd, "", st, AT_EMPTY_PATH);
  kernel_faults const &f = faults();
  if (r == 0 && f.active && S_ISREG(st->st_mode)) {
    blksize_t const b = st->st_size != 0 ? f.src_blksize : f.dst_blksize;
    if (b != 0)
      st->st_blksize = b;
  }
  return static_cast<int>(r);
}

extern "C" ssize_t read(int fd, void *buf, size_t n) {
  kernel_faults &f = faults();
  if (f.active && f.largest_read < n)
    f.largest_read = n;
  if (f.active && f.read_max != 0 && f.read_max < n)
    n = f.read_max;
  return syscall(SYS_read, fd, buf, n);
}

extern "C" ssize_t copy_file_range(int in, off_t *in_off, int out, off_t *out_off, size_t n,
                                   unsigned flags) {
  kernel_faults &f = faults();
  if (f.active) {
    int const call = ++f.copy_calls;
    if (f.copy_errno != 0 && f.fail_from <= call) {
      errno = f.copy_errno;
      return -1;
    }
    if (f.first_copy_empty && call == 1)
      return 0;
    if (f.copy_max != 0 && f.copy_max < n)
      n = f.copy_max;
  }
  return syscall(SYS_copy_file_range, in, in_off, out, out_off, n, flags);
}
