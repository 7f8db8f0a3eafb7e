// The new file of a placement and its private directory.

#include "new-file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filename.h"
#include "pending-signals.h"
#include "xalloc.h"

template <typename Attempt> bool new_file::take_hidden_name(name_source *names, Attempt attempt) {
  pending_signals::install();
  int const home_fd = home();
  // Armed before the file appears: a signal in between removes nothing of anyone's, as
  // nobody else can know the name.
  name_ = ::take_hidden_name(
      names, [home_fd](char const *name) { pending_signals::arm(home_fd, name); }, attempt,
      [home_fd](char const *name) { pending_signals::disarm(home_fd, name); });
  return name_ != nullptr;
}

creation new_file::create_unnamed(dir_ref const &dir, mode_t mode) {
  if (dir->no_unnamed)
    return creation::NO_UNNAMED;
  int fd;
  switch (::create_unnamed(dir.fd(), mode, &fd)) {
  case host_result::DONE:
    dir_ = dir;
    fd_.reset(fd);
    return creation::YES;
  case host_result::UNSUPPORTED:
    // Asked once for each directory.
    dir->no_unnamed = true;
    return creation::NO_UNNAMED;
  case host_result::FAILED:
    break;
  }
  return creation::FAILED;
}

creation new_file::create_hidden(dir_ref const &dir, mode_t mode, name_source *names) {
  dir_ = dir;
  if (take_hidden_name(names, [this, mode](char const *name) {
        fd_.reset(fd_safer(
            openat(home(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)));
        return fd_.valid();
      }))
    return creation::YES;
  dir_ = dir_ref();
  return creation::FAILED;
}

namespace {

// Whether the directory open on FD holds nothing but "." and "..". False with errno set
// when it cannot be read.
bool is_empty_directory(int fd, bool *empty) {
  alignas(8) char buf[256];
  *empty = true;
  ssize_t n;
  while (*empty && (n = read_dir_entries(fd, buf, sizeof buf)) > 0)
    for (ssize_t at = 0; at < n && *empty;) {
      auto const *e = reinterpret_cast<dir_entry_record const *>(buf + at);
      at += e->size;
      char const *name = e->name;
      *empty = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    }
  if (!*empty)
    return true;
  return n == 0;
}

} // namespace

creation new_file::create_private(dir_ref const &dir, mode_t mode, name_source *names,
                                  char const *entry) {
  pending_signals::install();
  dir_ = dir;
  int const dir_fd = dir_.fd();
  // Armed before it appears, as for a hidden file.
  char *name = ::take_hidden_name(
      names, [dir_fd](char const *n) { pending_signals::arm_directory(dir_fd, n); },
      [dir_fd](char const *n) { return mkdirat(dir_fd, n, S_IRWXU) == 0; },
      [](char const *) { pending_signals::disarm_directory(); });
  if (name == nullptr) {
    dir_ = dir_ref();
    return creation::FAILED;
  }
  private_name_ = name;
  // Someone who can write DIR may have put something else under the name by now. What the
  // open finds is only looked at: used if it is the directory made, else left as it is,
  // the directory made then being wherever they put it.
  private_.reset(
      fd_safer(openat(dir_.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  creation made = creation::NOT_PRIVATE;
  struct stat st, parent;
  bool empty = false;
  if (!private_.valid() || fstat(private_.get(), &st) != 0 ||
      fstatat(dir_.fd(), ".", &parent, 0) != 0 || !is_empty_directory(private_.get(), &empty))
    made = creation::FAILED;
  else if (looks_private(st, parent.st_mode) && empty) {
    private_known_ = true;
    private_dev_ = st.st_dev;
    private_ino_ = st.st_ino;
    pending_signals::hold_directory(private_.get(), st);
    // The directory is this run's and nobody else's: the name cannot be taken.
    pending_signals::arm(private_.get(), entry);
    fd_.reset(fd_safer(
        openat(private_.get(), entry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)));
    if (fd_.valid()) {
      name_ = xstrdup(entry);
      return creation::YES;
    }
    int const saved_errno = errno;
    pending_signals::disarm(private_.get(), entry);
    errno = saved_errno;
    made = creation::FAILED;
  }
  int const saved_errno = errno;
  // What was found not to be the directory made stays as it is, under its name, for a
  // report. Where it could not be looked at, what the name holds goes if it is an empty
  // directory, as the one made would be: a link or a file there is left.
  if (private_known_)
    (void)remove_private();
  else {
    pending_signals::disarm_directory();
    private_.reset();
    if (made == creation::FAILED)
      (void)unlinkat(dir_.fd(), private_name_, AT_REMOVEDIR);
  }
  if (made == creation::FAILED) {
    free(private_name_);
    private_name_ = nullptr;
    dir_ = dir_ref();
  }
  errno = saved_errno;
  return made;
}

private_removal new_file::remove_private() {
  if (private_name_ == nullptr)
    return private_removal::DONE;
  pending_signals::close_directory();
  private_.reset();
  // Its name may hold another directory by now, which is not this run's to remove. One
  // never found to be this run's is only forgotten: its creation has said so.
  private_removal r = private_removal::DONE;
  if (private_known_) {
    struct stat st;
    if (fstatat(dir_.fd(), private_name_, &st, AT_SYMLINK_NOFOLLOW) != 0)
      r = private_removal::FAILED;
    else if (st.st_dev != private_dev_ || st.st_ino != private_ino_)
      r = private_removal::REPLACED;
    else if (unlinkat(dir_.fd(), private_name_, AT_REMOVEDIR) != 0)
      r = private_removal::FAILED;
  }
  int const saved_errno = errno;
  pending_signals::disarm_directory();
  free(private_name_);
  private_name_ = nullptr;
  private_known_ = false;
  errno = saved_errno;
  return r;
}

bool new_file::leave_private(name_source *names) {
  if (!private_.valid() || name_ == nullptr)
    return true;
  int const from = private_.get();
  int const dir_fd = dir_.fd();
  char const *old_name = name_;
  char *name = ::take_hidden_name(
      names, [dir_fd](char const *n) { pending_signals::arm(dir_fd, n); },
      [from, old_name, dir_fd](char const *n) {
        return rename_noreplace(from, old_name, dir_fd, n) == host_result::DONE;
      },
      [dir_fd](char const *n) { pending_signals::disarm(dir_fd, n); });
  if (name == nullptr)
    return false;
  pending_signals::disarm(from, name_);
  free(name_);
  name_ = name;
  // Removed with the rest once the file is placed, which a failure here must not stop.
  pending_signals::close_directory();
  private_.reset();
  return true;
}

host_result new_file::link_as(char const *name, naming_way *way) {
  return link_unnamed(fd_.get(), dir_.fd(), name, way);
}

bool new_file::link_hidden(naming_way *way, name_source *names, host_result *how) {
  host_result result = host_result::FAILED;
  bool const linked = take_hidden_name(names, [this, way, &result](char const *name) {
    result = link_unnamed(fd_.get(), dir_.fd(), name, way);
    if (result == host_result::UNSUPPORTED)
      errno = EOPNOTSUPP;
    return result == host_result::DONE;
  });
  *how = result;
  return linked;
}

bool new_file::rename_to(char const *name) {
  if (renameat(home(), name_, dir_.fd(), name) != 0)
    return false;
  release_name();
  return true;
}

host_result new_file::rename_to_absent(char const *name) {
  if (rename_noreplace(home(), name_, dir_.fd(), name) != host_result::DONE)
    return host_result::FAILED;
  release_name();
  return host_result::DONE;
}

void new_file::release_name() {
  if (name_ != nullptr)
    pending_signals::disarm(home(), name_);
  free(name_);
  name_ = nullptr;
}

int new_file::close() {
  return fd_.close_checked();
}

bool new_file::reopen() {
  int fd =
      fd_safer(openat(home(), name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd < 0)
    return false;
  fd_.reset(fd);
  return true;
}

int new_file::discard() {
  fd_.reset();
  int r = 0;
  int saved_errno = 0;
  if (name_ != nullptr) {
    r = unlinkat(home(), name_, 0);
    saved_errno = errno;
    // Disarmed only now: a signal before the removal must still remove the file.
    release_name();
  }
  switch (remove_private()) {
  case private_removal::DONE:
    break;
  case private_removal::FAILED:
    if (r == 0) {
      r = -1;
      saved_errno = errno;
    }
    break;
  case private_removal::REPLACED:
    if (r == 0) {
      r = -1;
      saved_errno = 0;
    }
    break;
  }
  dir_ = dir_ref();
  if (r != 0)
    errno = saved_errno;
  return r;
}

char *new_file::private_path() const {
  return name_in_dir(dir_.get(), private_name_);
}
