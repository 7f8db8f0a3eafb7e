#include "new-file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filename.h"
#include "xalloc.h"

// ---- The pinned directory ----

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

bool pin_directory(dir_ref *cache, char const *dst_name) {
  size_t const len = static_cast<size_t>(entry_name(dst_name) - dst_name);
  dest_dir *d = cache->get();
  if (d != nullptr && d->len == len && memcmp(d->name, dst_name, len) == 0)
    return true;
  char *name = xcharalloc(len + 1);
  memcpy(name, dst_name, len);
  name[len] = '\0';
  // Resolved once, as the caller named it now; every later step is relative to it. The
  // working directory is held by the process already.
  int const fd = len != 0 ? open_path(AT_FDCWD, name, O_DIRECTORY) : AT_FDCWD;
  if (fd == -1) {
    int const saved_errno = errno;
    free(name);
    errno = saved_errno;
    return false;
  }
  auto *fresh = static_cast<dest_dir *>(xmalloc(sizeof(dest_dir)));
  *fresh = dest_dir{};
  fresh->fd = fd;
  fresh->name = name;
  fresh->len = len;
  *cache = dir_ref(fresh);
  return true;
}

void adopt_directory(dir_ref *cache, char const *dst_name, int fd) {
  size_t const len = static_cast<size_t>(entry_name(dst_name) - dst_name);
  auto *fresh = static_cast<dest_dir *>(xmalloc(sizeof(dest_dir)));
  *fresh = dest_dir{};
  fresh->fd = fd;
  fresh->name = xcharalloc(len + 1);
  memcpy(fresh->name, dst_name, len);
  fresh->name[len] = '\0';
  fresh->len = len;
  *cache = dir_ref(fresh);
}

// ---- Signals ----

namespace {

// What the handler reaches, which is why it is the one record of the process rather than of
// a run: the hidden files that exist at this moment (one for a placement, a batch's worth
// when a run keeps many pending), the private directory around a file being stripped,
// removed after the files, and the program working in it, ended before anything is
// removed. A slot's name is written only while its USED is 0, so the handler never sees it
// half made. Whether the handler is set is kept beside them, as signal dispositions too
// belong to the process.
struct armed_slot {
  volatile sig_atomic_t used;
  int dir;
  char name[NAME_MAX + 1];
};
struct handler_reach {
  armed_slot files[pending_signals::CAPACITY];
  char private_name[NAME_MAX + 1];
  int private_dir = -1;
  volatile sig_atomic_t private_armed;
  // Once the directory is known to be this run's: its identity, and its descriptor while
  // it is open.
  volatile sig_atomic_t private_known;
  volatile sig_atomic_t private_fd = -1;
  dev_t private_dev;
  ino_t private_ino;
  volatile sig_atomic_t child; // the program working there, or 0
  volatile sig_atomic_t in_child;
  bool installed;
};
handler_reach reach;

// How deep the handler goes into directories a program left in its private directory.
constexpr int LEFTOVER_DEPTH = 8;

// Removes what the directory open on FD holds, through FD, never following a link, going
// DEPTH levels into directories; what cannot be removed is left. Makes no allocation, as a
// signal handler calls it.
void empty_directory(int fd, int depth) {
  alignas(8) char buf[2048];
  // Entries removed while the listing is read may hide others from it: the listing is read
  // again until a pass removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    if (lseek(fd, 0, SEEK_SET) != 0)
      return;
    ssize_t n;
    while ((n = read_dir_entries(fd, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        auto const *e = reinterpret_cast<dir_entry_record const *>(buf + at);
        at += e->size;
        char const *name = e->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
          continue;
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if ((errno != EISDIR && errno != EPERM) || depth == 0)
          continue;
        int const sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
          continue;
        empty_directory(sub, depth - 1);
        close(sub);
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0)
          removed = true;
      }
    }
  }
}

// Removes the armed private directory: by its descriptor what it holds, then its name, if
// that still holds it (or, before it was known, something that looks as it would).
void remove_private_directory() {
  struct stat st;
  if (fstatat(reach.private_dir, reach.private_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (reach.private_known) {
    if (int const fd = reach.private_fd; fd >= 0)
      empty_directory(fd, LEFTOVER_DEPTH);
    if (st.st_dev != reach.private_dev || st.st_ino != reach.private_ino)
      return;
  } else {
    struct stat parent;
    if (fstatat(reach.private_dir, ".", &parent, 0) != 0 || !looks_private(st, parent.st_mode))
      return;
  }
  unlinkat(reach.private_dir, reach.private_name, AT_REMOVEDIR);
}

void remove_pending_and_die(int sig) {
  // A child on its way to run a program dies as it would have: what is armed is its
  // parent's.
  if (!reach.in_child) {
    // The program goes first, so that nothing it does follows the removals.
    if (pid_t const child = reach.child; child > 0) {
      kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (armed_slot const &slot : reach.files)
      if (slot.used)
        unlinkat(slot.dir, slot.name, 0);
    if (reach.private_armed)
      remove_private_directory();
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Every signal whose default action ends the process and that a handler may catch.
constexpr int FATAL_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                 SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                 SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

void catch_signal(int sig, struct sigaction const &act) {
  struct sigaction old;
  // One call sets it; a signal the caller ignored is put back as it was.
  if (sigaction(sig, &act, &old) == 0 && old.sa_handler == SIG_IGN)
    sigaction(sig, &old, nullptr);
}

} // namespace

void pending_signals::install() {
  if (reach.installed)
    return;
  reach.installed = true;
  struct sigaction act = {};
  act.sa_handler = remove_pending_and_die;
  // The handler runs once: any other fatal signal waits until it has re-raised its own.
  sigfillset(&act.sa_mask);
  for (int sig : FATAL_SIGNALS)
    catch_signal(sig, act);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
    catch_signal(sig, act);
}

pending_signals::hold::hold() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : FATAL_SIGNALS)
    sigaddset(&held, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
    sigaddset(&held, sig);
  int const saved_errno = errno;
  sigprocmask(SIG_BLOCK, &held, &before_);
  errno = saved_errno;
}

pending_signals::hold::~hold() {
  int const saved_errno = errno;
  sigprocmask(SIG_SETMASK, &before_, nullptr);
  errno = saved_errno;
}

void pending_signals::arm(int dir_fd, char const *name) {
  size_t const len = strlen(name);
  for (armed_slot &slot : reach.files) {
    if (slot.used)
      continue;
    if (sizeof slot.name <= len)
      return;
    memcpy(slot.name, name, len + 1);
    slot.dir = dir_fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.used = 1;
    return;
  }
}

void pending_signals::disarm(int dir_fd, char const *name) {
  for (armed_slot &slot : reach.files)
    if (slot.used && slot.dir == dir_fd && strcmp(slot.name, name) == 0) {
      slot.used = 0;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      return;
    }
}

void pending_signals::arm_directory(int dir_fd, char const *name) {
  size_t const len = strlen(name);
  if (sizeof reach.private_name <= len)
    return;
  reach.private_known = 0;
  reach.private_fd = -1;
  memcpy(reach.private_name, name, len + 1);
  reach.private_dir = dir_fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  reach.private_armed = 1;
}

void pending_signals::hold_directory(int fd, struct stat const &st) {
  reach.private_dev = st.st_dev;
  reach.private_ino = st.st_ino;
  reach.private_fd = fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  reach.private_known = 1;
}

void pending_signals::close_directory() {
  reach.private_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void pending_signals::disarm_directory() {
  reach.private_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  reach.private_known = 0;
  reach.private_fd = -1;
}

void pending_signals::arm_child(pid_t pid) {
  reach.child = pid;
}

void pending_signals::disarm_child() {
  reach.child = 0;
}

void pending_signals::leave_to_parent() {
  reach.in_child = 1;
}

// ---- Hidden names ----

namespace {

constexpr char NAME_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Sixty-four characters, so that each takes six random bits.
static_assert(sizeof NAME_CHARS == 64 + 1);

// 72 random bits: guessing the next name is hopeless, and a collision only costs a retry.
constexpr size_t HIDDEN_RANDOM_BYTES = 9;
constexpr size_t HIDDEN_RANDOM_CHARS = HIDDEN_RANDOM_BYTES * 8 / 6;

bool draw(name_source *names, unsigned char *out, size_t n) {
  while (n--) {
    if (names->left == 0) {
      if (!random_bytes(names->pool, sizeof names->pool))
        return false;
      names->left = sizeof names->pool;
    }
    *out++ = names->pool[--names->left];
  }
  return true;
}

} // namespace

char *new_hidden_name(name_source *names) {
  unsigned char bytes[HIDDEN_RANDOM_BYTES];
  if (!draw(names, bytes, sizeof bytes))
    return nullptr;
  char *name = xcharalloc(1 + HIDDEN_RANDOM_CHARS + 1);
  char *q = name;
  *q++ = '.';
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned const v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      *q++ = NAME_CHARS[(v >> shift) & 63];
  }
  *q = '\0';
  return name;
}

// ---- The new file ----

template <typename Attempt> bool new_file::take_hidden_name(name_source *names, Attempt attempt) {
  pending_signals::install();
  for (int i = 0; i < HIDDEN_NAME_TRIES; i++) {
    char *name = new_hidden_name(names);
    if (name == nullptr)
      return false;
    // Armed before the file appears: a signal in between removes nothing of anyone's, as
    // nobody else can know the name.
    pending_signals::arm(home(), name);
    if (attempt(name)) {
      name_ = name;
      return true;
    }
    int const saved_errno = errno;
    pending_signals::disarm(home(), name);
    free(name);
    errno = saved_errno;
    if (saved_errno != EEXIST)
      return false;
  }
  return false;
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

bool looks_private(struct stat const &st, mode_t parent_mode) {
  // A directory made in one whose set-group-ID bit is set gets that bit too; it opens the
  // directory to nobody.
  mode_t const inherited = parent_mode & S_ISGID;
  mode_t const mode = st.st_mode & 07777;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 2 &&
         (mode == S_IRWXU || mode == (S_IRWXU | inherited));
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
  char *name = nullptr;
  for (int i = 0; i < HIDDEN_NAME_TRIES && name == nullptr; i++) {
    name = new_hidden_name(names);
    if (name == nullptr)
      break;
    // Armed before it appears, as for a hidden file.
    pending_signals::arm_directory(dir_.fd(), name);
    if (mkdirat(dir_.fd(), name, S_IRWXU) != 0) {
      int const saved_errno = errno;
      pending_signals::disarm_directory();
      free(name);
      name = nullptr;
      errno = saved_errno;
      if (saved_errno != EEXIST)
        break;
    }
  }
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
  for (int i = 0; i < HIDDEN_NAME_TRIES; i++) {
    char *name = new_hidden_name(names);
    if (name == nullptr)
      return false;
    pending_signals::arm(dir_.fd(), name);
    if (rename_noreplace(from, name_, dir_.fd(), name) == host_result::DONE) {
      pending_signals::disarm(from, name_);
      free(name_);
      name_ = name;
      // Removed with the rest once the file is placed, which a failure here must not stop.
      pending_signals::close_directory();
      private_.reset();
      return true;
    }
    int const saved_errno = errno;
    pending_signals::disarm(dir_.fd(), name);
    free(name);
    errno = saved_errno;
    if (saved_errno != EEXIST)
      return false;
  }
  return false;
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
  *how = linked                               ? host_result::DONE
         : result == host_result::UNSUPPORTED ? host_result::UNSUPPORTED
                                              : host_result::FAILED;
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

char *new_file::hidden_path() const {
  dest_dir const *d = dir_.get();
  // A name in the working directory, or one starting with '-', gets "./" first.
  bool const dot_first = d->len == 0 || d->name[0] == '-';
  size_t const name_len = strlen(name_);
  char *path = xcharalloc(2 + d->len + name_len + 1);
  char *q = path;
  if (dot_first) {
    *q++ = '.';
    *q++ = '/';
  }
  memcpy(q, d->name, d->len);
  q += d->len;
  memcpy(q, name_, name_len + 1);
  return path;
}
