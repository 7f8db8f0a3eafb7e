#include "host.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "safe-io.h"

namespace {

// The kernel's change of mode that takes flags; older kernels answer ENOSYS.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

// Errors by which a host or a file system says it has no such call.
bool unsupported(int err) {
  return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP;
}

} // namespace

host_result rename_noreplace(int old_dir, char const *old_name, int new_dir, char const *new_name) {
  if (renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0)
    return host_result::DONE;
  if (!unsupported(errno))
    return host_result::FAILED;
  struct stat st;
  if (fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return host_result::FAILED;
  }
  return renameat(old_dir, old_name, new_dir, new_name) == 0 ? host_result::DONE
                                                             : host_result::FAILED;
}

host_result rename_exchange(int dir_a, char const *name_a, int dir_b, char const *name_b) {
  if (renameat2(dir_a, name_a, dir_b, name_b, RENAME_EXCHANGE) == 0)
    return host_result::DONE;
  return unsupported(errno) ? host_result::UNSUPPORTED : host_result::FAILED;
}

host_result create_unnamed(int dir, mode_t mode, int *fd) {
  *fd = fd_safer(openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode));
  if (0 <= *fd)
    return host_result::DONE;
  // A kernel that knows no O_TMPFILE takes it for O_DIRECTORY and answers EISDIR.
  return unsupported(errno) || errno == EISDIR ? host_result::UNSUPPORTED : host_result::FAILED;
}

host_result link_unnamed(int fd, int dir, char const *name, naming_way *way) {
  if (*way == naming_way::NONE)
    return host_result::UNSUPPORTED;
  if (*way == naming_way::DESCRIPTOR) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
      return host_result::DONE;
    if (errno != ENOENT)
      return host_result::FAILED;
  }
  if (linkat(AT_FDCWD, proc_fd_name(fd).text, dir, name, AT_SYMLINK_FOLLOW) == 0) {
    *way = naming_way::PROC;
    return host_result::DONE;
  }
  if (errno != ENOENT)
    return host_result::FAILED;
  // Both ways also say ENOENT when the directory has been removed: that is a failure.
  struct stat st;
  if (fstat(dir, &st) != 0 || st.st_nlink == 0) {
    errno = ENOENT;
    return host_result::FAILED;
  }
  *way = naming_way::NONE;
  return host_result::UNSUPPORTED;
}

ssize_t copy_range(int in, off_t *in_off, int out, off_t *out_off, size_t n) {
  return copy_file_range(in, in_off, out, out_off, n, 0);
}

host_result write_out_data(int fd) {
  if (sync_file_range(fd, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER) == 0)
    return host_result::DONE;
  return errno == ENOSYS || errno == ESPIPE ? host_result::UNSUPPORTED : host_result::FAILED;
}

bool keeps_nothing_over_power_cut(int dir) {
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0)
    return false;
  auto const type = static_cast<unsigned long>(fs.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

bool random_bytes(void *buf, size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n != 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    p += got;
    n -= static_cast<size_t>(got);
  }
  if (n == 0)
    return true;
  if (errno != ENOSYS)
    return false;
  // A kernel without the call still has the device.
  unique_fd fd(open_safer("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  if (full_read(fd.get(), p, n) == n)
    return true;
  // A device that ends early says so by errno 0: no bytes to be had.
  if (errno == 0)
    errno = EIO;
  return false;
}

int open_path(int dir, char const *name, int flags) {
  int fd = fd_safer(openat(dir, name, O_PATH | O_CLOEXEC | flags));
  if (0 <= fd || !unsupported(errno))
    return fd;
  return fd_safer(openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
}

namespace {

// Opens NAME in DIR for reading without waiting, never through a link, and keeps it only
// when it is still the regular file of status *SB, whose status it then takes.
int open_as_looked_at(int dir, char const *name, struct stat *sb) {
  unique_fd fd(
      fd_safer(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
  struct stat now;
  if (!fd.valid() || fstat(fd.get(), &now) != 0)
    return -1;
  if (now.st_ino != sb->st_ino || now.st_dev != sb->st_dev || !S_ISREG(now.st_mode)) {
    errno = 0;
    return -1;
  }
  *sb = now;
  return fd.release();
}

} // namespace

int open_regular(int dir, char const *name, struct stat *sb, entry_changers who) {
  unique_fd look;
  if (who == entry_changers::OTHERS) {
    look.reset(fd_safer(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)));
    if (!look.valid() && !unsupported(errno))
      return -1;
  }
  int const looked =
      look.valid() ? fstat(look.get(), sb) : fstatat(dir, name, sb, AT_SYMLINK_NOFOLLOW);
  if (looked != 0)
    return -1;
  if (!S_ISREG(sb->st_mode)) {
    errno = 0;
    return -1;
  }
  // Looked at by name, the file the open then finds is used only if it is the one looked
  // at. Where others can change the directory and the host has no descriptors for the name
  // alone, a FIFO or a device put there between the two is opened without waiting, and
  // left.
  if (!look.valid())
    return open_as_looked_at(dir, name, sb);
  // The descriptor's entry in /proc opens the very file looked at, whatever the name holds
  // by now; where /proc is not mounted, the name is opened and what it finds checked.
  int const fd =
      fd_safer(open(proc_fd_name(look.get()).text, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd < 0 && errno == ENOENT)
    return open_as_looked_at(dir, name, sb);
  return fd;
}

int fchown_any(int fd, uid_t owner, gid_t group) {
  return fchownat(fd, "", owner, group, AT_EMPTY_PATH);
}

int fchmod_any(int fd, mode_t mode) {
  if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
    return 0;
  // A filter on system calls may refuse one it does not know with EPERM; the older ways
  // below then give the real answer.
  if (errno != ENOSYS && errno != EPERM)
    return -1;
  if (fchmod(fd, mode) == 0)
    return 0;
  if (errno != EBADF)
    return -1;
  // The descriptor's entry in the process's table leads to the file itself.
  return chmod(proc_fd_name(fd).text, mode);
}

host_result sync_file_system(int fd) {
  if (syncfs(fd) == 0)
    return host_result::DONE;
  return errno == ENOSYS ? host_result::UNSUPPORTED : host_result::FAILED;
}

ssize_t read_dir_entries(int fd, void *buf, size_t n) {
  // The kernel's record of an entry, which dir_entry_record mirrors.
  static_assert(offsetof(dir_entry_record, size) == 16 && offsetof(dir_entry_record, type) == 18 &&
                offsetof(dir_entry_record, name) == 19);
  return static_cast<ssize_t>(syscall(SYS_getdents64, fd, buf, n));
}
