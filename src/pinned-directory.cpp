// The directories destinations are placed in, each opened once and shared by counted
// references.

#include "pinned-directory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "filename.h"
#include "host.h"
#include "safe-io.h"
#include "xalloc.h"

dir_ref::dir_ref(dest_dir *d) : d_(d) {
  if (d_ != nullptr)
    d_->refs++;
}

dir_ref::dir_ref(dir_ref const &other) : dir_ref(other.d_) {}

dir_ref &dir_ref::operator=(dir_ref const &other) {
  dir_ref copy(other);
  std::swap(d_, copy.d_);
  return *this;
}

dir_ref::~dir_ref() {
  if (d_ == nullptr || --d_->refs != 0)
    return;
  int const saved_errno = errno;
  if (d_->fd != AT_FDCWD)
    close(d_->fd);
  free(d_->name);
  free(d_);
  errno = saved_errno;
}

char const *entry_name(char const *dst_name) {
  return last_component(dst_name);
}

char *name_in_dir(dest_dir const *d, char const *entry) {
  size_t const entry_len = strlen(entry);
  char *name = xcharalloc(d->len + entry_len + 1);
  memcpy(name, d->name, d->len);
  memcpy(name + d->len, entry, entry_len + 1);
  return name;
}

namespace {

// The first LEN bytes of DST_NAME, its directory part, as a name of their own.
char *directory_part(char const *dst_name, size_t len) {
  char *name = xcharalloc(len + 1);
  memcpy(name, dst_name, len);
  name[len] = '\0';
  return name;
}

// Makes the directory open on FD, named NAME of LEN bytes (owned from now on), the one
// CACHE holds.
void hold_directory(dir_ref *cache, int fd, char *name, size_t len) {
  auto *fresh = static_cast<dest_dir *>(xmalloc(sizeof(dest_dir)));
  *fresh = dest_dir{};
  fresh->fd = fd;
  fresh->name = name;
  fresh->len = len;
  *cache = dir_ref(fresh);
}

} // namespace

bool pin_directory(dir_ref *cache, char const *dst_name) {
  size_t const len = static_cast<size_t>(entry_name(dst_name) - dst_name);
  dest_dir *d = cache->get();
  if (d != nullptr && d->len == len && memcmp(d->name, dst_name, len) == 0)
    return true;
  char *name = directory_part(dst_name, len);
  // Resolved once, as the caller named it now; every later step is relative to it. The
  // working directory is held by the process already.
  int const fd = len != 0 ? open_path(AT_FDCWD, name, O_DIRECTORY) : AT_FDCWD;
  if (fd == -1) {
    int const saved_errno = errno;
    free(name);
    errno = saved_errno;
    return false;
  }
  hold_directory(cache, fd, name, len);
  return true;
}

void adopt_directory(dir_ref *cache, char const *dst_name, int fd) {
  size_t const len = static_cast<size_t>(entry_name(dst_name) - dst_name);
  hold_directory(cache, fd, directory_part(dst_name, len), len);
}
