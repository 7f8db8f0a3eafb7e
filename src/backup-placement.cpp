#include "backup-placement.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupfile.h"
#include "copy.h"
#include "diagnostics.h"
#include "gettext.h"
#include "quotearg.h"
#include "safe-io.h"

namespace {

// Tries to find a free numbered backup name before giving up on a crowded directory.
constexpr int BACKUP_NAME_TRIES = 100;

// The names of one placement inside its pinned directory.
struct entries {
  int dir;
  char const *dst;    // the destination's entry
  char const *backup; // the backup's entry
};

entries entries_of(struct pending_file const *p) {
  return {p->file.dir().fd(), entry_name(p->dst_name), entry_name(p->backup)};
}

// Replaces P->backup, found taken, with the next free numbered name, or gives up after
// many tries.
bool next_backup_name(struct pending_file *p, struct cp_options const *x, struct copy_run *run,
                      int *tries) {
  if (!p->backup_numbered || BACKUP_NAME_TRIES <= ++*tries)
    return false;
  backup_taken(run->backups, AT_FDCWD, p->backup);
  free(p->backup);
  p->backup =
      backup_file_name_at(run->backups, AT_FDCWD, p->dst_name, x->backup_type, &p->backup_numbered);
  return true;
}

// Renames FROM to P's backup name; a numbered one never replaces a file. 0, or -1 with
// errno set.
int rename_to_backup(struct pending_file *p, struct cp_options const *x, struct copy_run *run,
                     char const *from) {
  for (int tries = 0;;) {
    entries const n = entries_of(p);
    int r;
    if (p->backup_numbered)
      r = rename_noreplace(n.dir, from, n.dir, n.backup) == host_result::DONE ? 0 : -1;
    else
      r = renameat(n.dir, from, n.dir, n.backup);
    if (r == 0 || errno != EEXIST || !next_backup_name(p, x, run, &tries))
      return r;
  }
}

// Removes the name ENTRY of P's directory, reporting a name that stays: nothing else would
// tell of it.
void remove_entry(struct pending_file const *p, char const *entry) {
  if (unlinkat(p->file.dir().fd(), entry, 0) == 0 || errno == ENOENT)
    return;
  int const err = errno;
  char *name = name_in_dir(p->file.dir().get(), entry);
  error(0, err, _("cannot remove %s"), quote(name));
  free(name);
}

// Removes FROM when it is still there: a rename between two names of one file leaves
// both.
void remove_leftover(struct pending_file const *p, char const *from) {
  struct stat st;
  if (fstatat(p->file.dir().fd(), from, &st, AT_SYMLINK_NOFOLLOW) == 0)
    remove_entry(p, from);
}

// Without hard links the old file must leave its name before the new one takes it, so the
// name is absent between the two renames.
placement rename_with_backup(struct pending_file *p, struct cp_options const *x,
                             struct copy_run *run) {
  char const *dst = p->dst_name;
  if (rename_to_backup(p, x, run, entry_name(dst)) != 0) {
    if (errno == ENOENT)
      return put_in_place(p) ? placement::PLACED : placement::FAILED;
    error(0, errno, _("cannot backup %s"), quote(dst));
    return placement::FAILED;
  }
  if (put_in_place(p))
    return placement::BACKED_UP;
  entries const n = entries_of(p);
  if (renameat(n.dir, n.backup, n.dir, n.dst) != 0)
    error(0, errno, _("cannot un-backup %s"), quote(dst));
  return placement::FAILED;
}

// Where the old file cannot get a second name, the new file and the old destination swap
// names, then the old file goes from the hidden name to the backup name, so the
// destination is never absent. The swap is no rename that replaces a file, so the new data
// are written out first.
placement exchange_with_backup(struct pending_file *p, struct cp_options const *x,
                               struct copy_run *run) {
  char const *dst = p->dst_name;
  new_file &f = p->file;
  if (f.reopen()) {
    (void)fdatasync(f.fd());
    (void)f.close();
  }
  entries const n = entries_of(p);
  // From the swap on, the hidden name holds the old file: a signal must not remove it.
  pending_signals::disarm(n.dir, f.hidden_name());
  switch (rename_exchange(n.dir, f.hidden_name(), n.dir, n.dst)) {
  case host_result::DONE:
    break;
  case host_result::UNSUPPORTED:
    pending_signals::arm(n.dir, f.hidden_name());
    return rename_with_backup(p, x, run);
  case host_result::FAILED:
    pending_signals::arm(n.dir, f.hidden_name());
    if (errno == ENOENT)
      return put_in_place(p) ? placement::PLACED : placement::FAILED;
    error(0, errno, _("cannot backup %s"), quote(dst));
    return placement::FAILED;
  }
  if (rename_to_backup(p, x, run, f.hidden_name()) != 0) {
    int const saved_errno = errno;
    if (rename_exchange(n.dir, f.hidden_name(), n.dir, n.dst) == host_result::DONE)
      pending_signals::arm(n.dir, f.hidden_name());
    else
      // The new file stays in place and the old one under the hidden name; it is not
      // removed, being the only copy of the old data.
      f.release_name();
    error(0, saved_errno, _("cannot backup %s"), quote(dst));
    return placement::FAILED;
  }
  remove_leftover(p, f.hidden_name());
  f.release_name();
  return placement::BACKED_UP;
}

// A simple backup replaces an older one: the old file gets a second, hidden name, the new
// file is renamed over the destination, then the hidden name over the backup, so that
// neither name is ever absent and the destination changes by a replacing rename.
placement replace_backup(struct pending_file *p, struct cp_options const *x, struct copy_run *run) {
  entries const n = entries_of(p);
  char *keep = nullptr;
  for (int i = 0; i < HIDDEN_NAME_TRIES; i++) {
    keep = new_hidden_name(&run->names);
    if (keep == nullptr || linkat(n.dir, n.dst, n.dir, keep, 0) == 0)
      break;
    int const err = errno;
    free(keep);
    keep = nullptr;
    if (err != EEXIST)
      break;
  }
  if (keep == nullptr)
    return exchange_with_backup(p, x, run);
  if (!put_in_place(p)) {
    remove_entry(p, keep);
    free(keep);
    return placement::FAILED;
  }
  if (renameat(n.dir, keep, n.dir, n.backup) != 0) {
    // The old file goes back under its name, over the new one.
    error(0, errno, _("cannot backup %s"), quote(p->dst_name));
    if (renameat(n.dir, keep, n.dir, n.dst) != 0)
      error(0, errno, _("cannot un-backup %s"), quote(p->dst_name));
    free(keep);
    return placement::FAILED;
  }
  remove_leftover(p, keep);
  free(keep);
  return placement::BACKED_UP;
}

// ---- Taking turns over one destination ----

// How long a run waits for others to finish replacing the file it is about to replace.
// Another run holds the lock for a few calls; a holder that keeps it this long is not a
// run, and waiting for it would let anyone who can read the file stop the placement.
constexpr long LOCK_WAIT_NS = 2'000'000'000;
constexpr long LOCK_FIRST_PAUSE_NS = 200'000;
constexpr long LOCK_LONGEST_PAUSE_NS = 20'000'000;

// Locks FD exclusively, waiting a bounded time. False when it is not held: taken by
// someone who keeps it, or a file that cannot be locked.
bool lock_bounded(int fd) {
  long waited = 0;
  for (long pause = LOCK_FIRST_PAUSE_NS;; pause = std::min(2 * pause, LOCK_LONGEST_PAUSE_NS)) {
    switch (lock_now(fd)) {
    case host_result::DONE:
      return true;
    case host_result::UNSUPPORTED:
      return false;
    case host_result::FAILED:
      break;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || LOCK_WAIT_NS <= waited)
      return false;
    struct timespec const t = {0, pause};
    nanosleep(&t, nullptr);
    waited += pause;
  }
}

bool same_object(struct stat const &a, struct stat const &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// What the name held once its lock was taken.
enum class name_state {
  SAME,    // the file looked at, which no other run that backs it up replaces meanwhile
  CHANGED, // another file came under the name while the lock was awaited
  GONE,    // nothing is under the name
  FAILED,  // reported
};

// After a look at DST_NAME failed with errno: GONE, or FAILED once reported.
name_state gone_or_failed(char const *dst_name) {
  int const err = errno;
  if (err == ENOENT)
    return name_state::GONE;
  error(0, err, _("cannot stat %s"), quote(dst_name));
  return name_state::FAILED;
}

// Locks the file under DST in DIR for as long as *LOCK stays open, so that runs that back
// up one destination take turns: each replaces only the file it backed up. A regular file
// is locked itself; anything else (which must not be opened: a device would see an open),
// or a file this process cannot open, through its directory. Runs of one user lock a given
// file the same way, so they exclude each other either way. A lock that cannot be had in time
// is gone without; the look after it still finds another run's file.
name_state hold_destination(int dir, char const *dst, char const *dst_name, unique_fd *lock) {
  struct stat before, now;
  if (fstatat(dir, dst, &before, AT_SYMLINK_NOFOLLOW) != 0)
    return gone_or_failed(dst_name);
  lock->reset();
  if (S_ISREG(before.st_mode)) {
    lock->reset(openat(dir, dst, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // What was opened is what the lock protects, whatever the name held a moment before.
    if (lock->valid() && fstat(lock->get(), &before) != 0)
      lock->reset();
  }
  if (!lock->valid())
    lock->reset(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock->valid() && !lock_bounded(lock->get()))
    lock->reset();
  if (fstatat(dir, dst, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return gone_or_failed(dst_name);
  return same_object(before, now) ? name_state::SAME : name_state::CHANGED;
}

// Backs up the file under P's destination name and puts the new file there, as one turn.
placement place_with_backup(struct pending_file *p, struct cp_options const *x,
                            struct copy_run *run) {
  char const *dst = p->dst_name;
  for (int tries = 0;;) {
    entries const n = entries_of(p);
    if (linkat(n.dir, n.dst, n.dir, n.backup, 0) == 0) {
      if (put_in_place(p))
        return placement::BACKED_UP;
      remove_entry(p, n.backup);
      return placement::FAILED;
    }
    int const err = errno;
    if (err == ENOENT) {
      // The kernel refuses a new link to a file that has just lost its last name, which
      // happens when another run replaces the destination at this moment: the file now
      // under the name is kept instead. Only a name that is gone has nothing to keep.
      struct stat st;
      if (fstatat(n.dir, n.dst, &st, AT_SYMLINK_NOFOLLOW) == 0 && ++tries < BACKUP_NAME_TRIES)
        continue;
      return put_in_place(p) ? placement::PLACED : placement::FAILED;
    }
    if (err == EEXIST) {
      if (!p->backup_numbered)
        return replace_backup(p, x, run);
      if (next_backup_name(p, x, run, &tries))
        continue;
      error(0, err, _("cannot backup %s"), quote(dst));
      return placement::FAILED;
    }
    // Refused a second name (another user's file under protected hard links, too many
    // links, a file system without them): the swap keeps the name present.
    return exchange_with_backup(p, x, run);
  }
}

} // namespace

bool put_in_place(struct pending_file *p) {
  if (p->file.rename_to(entry_name(p->dst_name)))
    return true;
  error(0, errno, _("cannot create regular file %s"), quote(p->dst_name));
  return false;
}

namespace {

// Gives P's unnamed file a hidden name and closes it: the last steps before the rename, so
// that a kill before them leaves nothing. False after reporting why (but for a process
// that cannot name the file at all).
bool name_for_rename(struct pending_file *p, struct copy_run *run) {
  new_file &f = p->file;
  if (!f.unnamed())
    return true;
  host_result how;
  if (!f.link_hidden(&run->link_way, &run->names, &how)) {
    if (how != host_result::UNSUPPORTED)
      error(0, errno, _("cannot create regular file %s"), quote(p->dst_name));
    return false;
  }
  if (f.close() != 0) {
    error(0, errno, _("failed to close %s"), quote(p->dst_name));
    return false;
  }
  return true;
}

placement replace_plainly(struct pending_file *p, struct copy_run *run) {
  return name_for_rename(p, run) && put_in_place(p) ? placement::PLACED : placement::FAILED;
}

} // namespace

placement place_hidden(struct pending_file *p, struct cp_options const *x, struct copy_run *run) {
  if (p->backup == nullptr)
    return replace_plainly(p, run);
  unique_fd lock;
  for (int turns = 0;; turns++) {
    entries const n = entries_of(p);
    switch (hold_destination(n.dir, n.dst, p->dst_name, &lock)) {
    case name_state::SAME:
      break;
    case name_state::GONE:
      return replace_plainly(p, run);
    case name_state::CHANGED:
      // Another run put its file there: that one is the one to back up now.
      if (turns < BACKUP_NAME_TRIES)
        continue;
      break;
    case name_state::FAILED:
      return placement::FAILED;
    }
    if (!name_for_rename(p, run))
      return placement::FAILED;
    return place_with_backup(p, x, run);
  }
}
