#include "durability.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "host.h"
#include "safe-io.h"

namespace {

int sync_one(int fd) {
  return fdatasync(fd) == 0 ? 0 : errno;
}

// Syncs each file system of FILES once. False when one of them failed or cannot be
// synced that way, leaving the files to be told apart by their own syncs.
bool sync_file_systems(durable_file const *files, size_t n) {
  for (size_t i = 0; i < n; i++) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; j++)
      seen = files[j].dev == files[i].dev;
    if (!seen && sync_file_system(files[i].fd) != host_result::DONE)
      return false;
  }
  return true;
}

} // namespace

bool sync_data(durable_file *files, size_t n) {
  // A file system's sync writes out every file of the batch in one go, and one journal
  // commit covers them all, where a data sync of each would commit once per file.
  if (1 < n && sync_file_systems(files, n)) {
    for (size_t i = 0; i < n; i++)
      files[i].err = 0;
    return true;
  }
  // The sync of a whole file system reports a write error of anyone's file on it; the
  // files' own syncs say whether any of them is concerned.
  bool all = true;
  for (size_t i = 0; i < n; i++) {
    files[i].err = sync_one(files[i].fd);
    all = all && files[i].err == 0;
  }
  return all;
}

namespace {

// Runs SYNC(fd) on the directory open on DIR_FD (AT_FDCWD: the working directory). A
// run pins its directories for their name alone, which no sync takes, so the directory is
// opened for reading through "." first: that finds no other directory, whatever its name
// has become meanwhile. 0, or errno.
template <typename Sync> int on_directory(int dir_fd, Sync sync) {
  unique_fd opened(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid())
    return errno;
  return sync(opened.get());
}

int fsync_of(int fd) {
  return fsync(fd) == 0 ? 0 : errno;
}

} // namespace

int sync_directory(int dir_fd) {
  return on_directory(dir_fd, fsync_of);
}

int sync_file_system_of(int fd) {
  return on_directory(fd, [](int readable) {
    switch (sync_file_system(readable)) {
    case host_result::DONE:
      return 0;
    case host_result::FAILED:
      return errno;
    case host_result::UNSUPPORTED:
      break;
    }
    return fsync_of(readable);
  });
}
