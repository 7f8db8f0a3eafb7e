#include "new-file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
// when a run keeps many pending) and the private directory around a file being stripped,
// removed after the files. A slot's name is written only while its USED is 0, so the
// handler never sees it half made. Whether the handler is set is kept beside them, as
// signal dispositions too belong to the process.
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
  bool installed;
};
handler_reach reach;

void remove_pending_and_die(int sig) {
  for (armed_slot const &slot : reach.files)
    if (slot.used)
      unlinkat(slot.dir, slot.name, 0);
  if (reach.private_armed)
    unlinkat(reach.private_dir, reach.private_name, AT_REMOVEDIR);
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
  memcpy(reach.private_name, name, len + 1);
  reach.private_dir = dir_fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  reach.private_armed = 1;
}

void pending_signals::disarm_directory() {
  reach.private_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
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

namespace {

// Makes the directory open on FD, just made under a name, one that nobody but this user can
// write in or look into. A directory of another user's under that name was put there by
// someone else, and is refused; a default access list of the parent may have given others
// a way in, which the mode closes (the mask then grants no named entry anything).
bool make_private(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    errno = EEXIST;
    return false;
  }
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 || fchmod(fd, S_IRWXU) == 0;
}

} // namespace

creation new_file::create_private(dir_ref const &dir, mode_t mode, name_source *names) {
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
  private_.reset(
      fd_safer(openat(dir_.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!private_.valid() || !make_private(private_.get())) {
    int const saved_errno = errno;
    private_.reset();
    // What is there now may be someone else's: it is not entered to be emptied.
    (void)remove_private();
    dir_ = dir_ref();
    errno = saved_errno;
    return creation::FAILED;
  }
  if (create_hidden(dir, mode, names) == creation::YES)
    return creation::YES;
  int const saved_errno = errno;
  dir_ = dir;
  private_.reset();
  (void)remove_private();
  dir_ = dir_ref();
  errno = saved_errno;
  return creation::FAILED;
}

int new_file::remove_private() {
  if (private_name_ == nullptr)
    return 0;
  private_.reset();
  int const r = unlinkat(dir_.fd(), private_name_, AT_REMOVEDIR);
  int const saved_errno = errno;
  pending_signals::disarm_directory();
  free(private_name_);
  private_name_ = nullptr;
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
  if (remove_private() != 0 && r == 0) {
    r = -1;
    saved_errno = errno;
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
