// The signal handlers that remove the hidden files of the placements under way.

#include "pending-signals.h"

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

#include "host.h"

bool looks_private(struct stat const &st, mode_t parent_mode) {
  // A directory made in one whose set-group-ID bit is set gets that bit too; it opens the
  // directory to nobody.
  mode_t const inherited = parent_mode & S_ISGID;
  mode_t const mode = st.st_mode & 07777;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 2 &&
         (mode == S_IRWXU || mode == (S_IRWXU | inherited));
}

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

// Removes the armed private directory: by its descriptor what it holds, wherever its name
// has gone, then its name, if that still holds it (or, before it was known, something that
// looks as it would).
void remove_private_directory() {
  if (reach.private_known) {
    if (int const fd = reach.private_fd; fd >= 0)
      empty_directory(fd, LEFTOVER_DEPTH);
  }
  struct stat st;
  if (fstatat(reach.private_dir, reach.private_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (reach.private_known) {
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
