#include "backup-placement.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupfile.h"
#include "copy.h"
#include "diagnostics.h"
#include "gettext.h"
#include "quotearg.h"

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
      r = rename_noreplace(n.dir, from, n.dir, n.backup) == Host::DONE ? 0 : -1;
    else
      r = renameat(n.dir, from, n.dir, n.backup);
    if (r == 0 || errno != EEXIST || !next_backup_name(p, x, run, &tries))
      return r;
  }
}

// Removes FROM when it is still there: a rename between two names of one file leaves
// both.
void remove_leftover(int dir, char const *from) {
  struct stat st;
  if (fstatat(dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0)
    unlinkat(dir, from, 0);
}

// Without hard links the old file must leave its name before the new one takes it, so the
// name is absent between the two renames.
Placed rename_with_backup(struct pending_file *p, struct cp_options const *x,
                          struct copy_run *run) {
  char const *dst = p->dst_name;
  if (rename_to_backup(p, x, run, entry_name(dst)) != 0) {
    if (errno == ENOENT)
      return put_in_place(p) ? Placed::PLACED : Placed::FAILED;
    error(0, errno, _("cannot backup %s"), quote(dst));
    return Placed::FAILED;
  }
  if (put_in_place(p))
    return Placed::BACKED_UP;
  entries const n = entries_of(p);
  if (renameat(n.dir, n.backup, n.dir, n.dst) != 0)
    error(0, errno, _("cannot un-backup %s"), quote(dst));
  return Placed::FAILED;
}

// Where the old file cannot get a second name, the new file and the old destination swap
// names, then the old file goes from the hidden name to the backup name, so the
// destination is never absent. The swap is no rename that replaces a file, so the new data
// are written out first.
Placed exchange_with_backup(struct pending_file *p, struct cp_options const *x,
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
  case Host::DONE:
    break;
  case Host::UNSUPPORTED:
    pending_signals::arm(n.dir, f.hidden_name());
    return rename_with_backup(p, x, run);
  case Host::FAILED:
    pending_signals::arm(n.dir, f.hidden_name());
    if (errno == ENOENT)
      return put_in_place(p) ? Placed::PLACED : Placed::FAILED;
    error(0, errno, _("cannot backup %s"), quote(dst));
    return Placed::FAILED;
  }
  if (rename_to_backup(p, x, run, f.hidden_name()) != 0) {
    int const saved_errno = errno;
    if (rename_exchange(n.dir, f.hidden_name(), n.dir, n.dst) == Host::DONE)
      pending_signals::arm(n.dir, f.hidden_name());
    else
      // The new file stays in place and the old one under the hidden name; it is not
      // removed, being the only copy of the old data.
      f.release_name();
    error(0, saved_errno, _("cannot backup %s"), quote(dst));
    return Placed::FAILED;
  }
  remove_leftover(n.dir, f.hidden_name());
  f.release_name();
  return Placed::BACKED_UP;
}

// A simple backup replaces an older one: the old file gets a second, hidden name, the new
// file is renamed over the destination, then the hidden name over the backup, so that
// neither name is ever absent and the destination changes by a replacing rename.
Placed replace_backup(struct pending_file *p, struct cp_options const *x, struct copy_run *run) {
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
    unlinkat(n.dir, keep, 0);
    free(keep);
    return Placed::FAILED;
  }
  if (renameat(n.dir, keep, n.dir, n.backup) != 0) {
    // The old file goes back under its name, over the new one.
    error(0, errno, _("cannot backup %s"), quote(p->dst_name));
    if (renameat(n.dir, keep, n.dir, n.dst) != 0)
      error(0, errno, _("cannot un-backup %s"), quote(p->dst_name));
    free(keep);
    return Placed::FAILED;
  }
  remove_leftover(n.dir, keep);
  free(keep);
  return Placed::BACKED_UP;
}

} // namespace

bool put_in_place(struct pending_file *p) {
  if (p->file.rename_to(entry_name(p->dst_name)))
    return true;
  error(0, errno, _("cannot create regular file %s"), quote(p->dst_name));
  return false;
}

Placed place_hidden(struct pending_file *p, struct cp_options const *x, struct copy_run *run) {
  char const *dst = p->dst_name;
  if (p->backup == nullptr)
    return put_in_place(p) ? Placed::PLACED : Placed::FAILED;
  for (int tries = 0;;) {
    entries const n = entries_of(p);
    if (linkat(n.dir, n.dst, n.dir, n.backup, 0) == 0) {
      if (put_in_place(p))
        return Placed::BACKED_UP;
      unlinkat(n.dir, n.backup, 0);
      return Placed::FAILED;
    }
    int const err = errno;
    if (err == ENOENT) {
      // The kernel refuses a new link to a file that has just lost its last name, which
      // happens when another run replaces the destination at this moment: the file now
      // under the name is kept instead. Only a name that is gone has nothing to keep.
      struct stat st;
      if (fstatat(n.dir, n.dst, &st, AT_SYMLINK_NOFOLLOW) == 0 && ++tries < BACKUP_NAME_TRIES)
        continue;
      return put_in_place(p) ? Placed::PLACED : Placed::FAILED;
    }
    if (err == EEXIST) {
      if (!p->backup_numbered)
        return replace_backup(p, x, run);
      if (next_backup_name(p, x, run, &tries))
        continue;
      error(0, err, _("cannot backup %s"), quote(dst));
      return Placed::FAILED;
    }
    // Refused a second name (another user's file under protected hard links, too many
    // links, a file system without them): the swap keeps the name present.
    return exchange_with_backup(p, x, run);
  }
}
