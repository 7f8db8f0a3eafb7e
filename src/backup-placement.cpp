#include "backup-placement.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "copy-options.h"
#include "copy-run.h"
#include "diagnostics.h"
#include "gettext.h"
#include "pending-file.h"
#include "pending-signals.h"
#include "quotearg.h"
#include "reports.h"
#include "safe-io.h"

char *backup_name(struct dest_dir const *d, char const *dst_name, enum backup_type type,
                  char const *suffix, struct copy_run *run, bool *numbered) {
  if (run->backups == nullptr && type != simple_backups)
    run->backups = backup_catalog_new();
  // Looked for through the descriptor: the name of the directory may lead elsewhere by now.
  char *entry =
      backup_file_name_at(run->backups, d->fd, entry_name(dst_name), type, suffix, numbered);
  char *name = name_in_dir(d, entry);
  free(entry);
  return name;
}

void backup_made(struct pending_file const *p, struct copy_run *run) {
  if (p->backup_numbered)
    backup_taken(run->backups, p->file.dir().fd(), entry_name(p->backup));
}

namespace {

// "cannot backup NAME": the old file could not be moved out of NAME's way.
void report_cannot_backup(int err, char const *name) {
  error(0, err, _("cannot backup %s"), quote(name));
}

// "cannot un-backup NAME": the old file could not be put back under NAME, and stays under
// its backup name.
void report_cannot_unbackup(int err, char const *name) {
  error(0, err, _("cannot un-backup %s"), quote(name));
}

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
  backup_made(p, run);
  free(p->backup);
  p->backup = backup_name(p->file.dir().get(), p->dst_name, x->backup_type, x->backup_suffix, run,
                          &p->backup_numbered);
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
  report_cannot_remove(err, name);
  free(name);
}

bool is_directory(int dir, char const *entry) {
  struct stat st;
  return fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Makes the data of P's hidden file durable before its name changes by a step that is no
// rename over a file. A file the host cannot sync is placed all the same.
void sync_new_data(new_file &f) {
  if (f.reopen()) {
    (void)fdatasync(f.fd());
    (void)f.close();
  }
}

// Where two names cannot be exchanged, the old file is renamed to the backup name, then
// the new file takes the destination name if it is still free, so the name is absent
// between the two renames. A file put there meanwhile by someone else is not replaced: the
// destination is checked again, and that file backed up in turn.
placement rename_with_backup(struct pending_file *p, struct cp_options const *x,
                             struct copy_run *run) {
  char const *dst = p->dst_name;
  new_file &f = p->file;
  sync_new_data(f);
  pending_signals::hold const held;
  if (rename_to_backup(p, x, run, entry_name(dst)) != 0) {
    if (errno == ENOENT)
      return placement::GONE;
    report_cannot_backup(errno, dst);
    return placement::FAILED;
  }
  entries const n = entries_of(p);
  if (is_directory(n.dir, n.backup)) {
    if (rename_noreplace(n.dir, n.backup, n.dir, n.dst) == host_result::DONE)
      return placement::CHANGED;
    report_cannot_unbackup(errno, dst);
    return placement::FAILED;
  }
  if (f.rename_to_absent(n.dst) == host_result::DONE)
    return placement::BACKED_UP;
  int const err = errno;
  if (err == EEXIST) {
    backup_made(p, run);
    return placement::CHANGED;
  }
  report_cannot_create(err, dst);
  if (rename_noreplace(n.dir, n.backup, n.dir, n.dst) != host_result::DONE)
    report_cannot_unbackup(errno, dst);
  return placement::FAILED;
}

// The new file and the old destination swap names; the old file then goes from the hidden
// name to the backup name. Whatever was under the name at the swap is what is kept, so
// runs that back up one name at once each keep the version they displaced. A swap is no
// rename over a file, which some file systems take as the sign to write the new data out
// first: that is started beforehand.
placement exchange_with_backup(struct pending_file *p, struct cp_options const *x,
                               struct copy_run *run) {
  char const *dst = p->dst_name;
  new_file &f = p->file;
  entries const n = entries_of(p);
  std::optional<pending_signals::hold> held(std::in_place);
  switch (rename_exchange(n.dir, f.hidden_name(), n.dir, n.dst)) {
  case host_result::DONE:
    break;
  case host_result::UNSUPPORTED:
    // Nothing has changed yet; the other way holds the signals for its own renames only,
    // not while it syncs the data.
    held.reset();
    return rename_with_backup(p, x, run);
  case host_result::FAILED:
    if (errno == ENOENT)
      return placement::GONE;
    report_cannot_backup(errno, dst);
    return placement::FAILED;
  }
  // From the swap on, the hidden name holds the old file: a signal must not remove it.
  pending_signals::disarm(n.dir, f.hidden_name());
  struct stat out;
  if (fstatat(n.dir, f.hidden_name(), &out, AT_SYMLINK_NOFOLLOW) != 0) {
    out.st_mode = S_IFREG;
    out.st_nlink = 1;
  }
  if (S_ISDIR(out.st_mode)) {
    // A directory put under the name since the checks is never replaced: it goes back.
    if (rename_exchange(n.dir, f.hidden_name(), n.dir, n.dst) == host_result::DONE) {
      pending_signals::arm(n.dir, f.hidden_name());
      return placement::CHANGED;
    }
    f.release_name();
    report_directory_in_the_way(dst);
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
    report_cannot_backup(saved_errno, dst);
    return placement::FAILED;
  }
  // A rename between two names of one file leaves both: a simple backup that was another
  // name of the old file.
  if (!p->backup_numbered && 1 < out.st_nlink)
    remove_entry(p, f.hidden_name());
  f.release_name();
  return placement::BACKED_UP;
}

// Gives P's unnamed file a hidden name and closes it: the last steps before the names
// change, so that a kill before them leaves nothing. False after reporting why (but for a
// process that cannot name the file at all).
bool name_for_rename(struct pending_file *p, struct copy_run *run) {
  new_file &f = p->file;
  if (!f.unnamed())
    return true;
  host_result how;
  if (!f.link_hidden(&run->link_way, &run->names, &how)) {
    if (how != host_result::UNSUPPORTED)
      report_cannot_create(errno, p->dst_name);
    return false;
  }
  if (f.close() != 0) {
    report_close_failed(errno, p->dst_name);
    return false;
  }
  return true;
}

// Renames P's hidden file over its destination. False after reporting why.
bool put_in_place(struct pending_file *p) {
  if (p->file.rename_to(entry_name(p->dst_name)))
    return true;
  report_cannot_create(errno, p->dst_name);
  return false;
}

// Writes the data of P's new file out and waits for them before its name replaces the
// destination's file, so that a power cut after the names changed finds them. A file
// system journals the change of names on its own schedule, and another program's sync
// writes the journal out at once: ext4 then has only started to write a file renamed over
// another (its new blocks still unwritten extents), xfs not even that. The wait costs no
// cache flush: the journal's own write flushes the data before the names. Nothing is
// reported: without --sync nothing is promised to be on the disk, and a file that cannot
// be written out fails its sync under --sync.
void write_out_before_replacing(struct pending_file *p) {
  new_file &f = p->file;
  dest_dir *d = f.dir().get();
  if (d->replacing == dest_dir::data_first::UNASKED)
    d->replacing = keeps_nothing_over_power_cut(d->fd) ? dest_dir::data_first::NEEDLESS
                                                       : dest_dir::data_first::WAIT;
  if (d->replacing == dest_dir::data_first::NEEDLESS)
    return;
  bool const opened = !f.is_open() && f.reopen();
  if (!f.is_open())
    return;
  if (write_out_data(f.fd()) == host_result::UNSUPPORTED)
    (void)fdatasync(f.fd());
  if (opened)
    (void)f.close();
}

} // namespace

placement place_hidden(struct pending_file *p, struct cp_options const *x, struct copy_run *run) {
  write_out_before_replacing(p);
  if (!name_for_rename(p, run))
    return placement::FAILED;
  if (p->backup == nullptr)
    return put_in_place(p) ? placement::PLACED : placement::FAILED;
  return exchange_with_backup(p, x, run);
}
