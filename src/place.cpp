// The per-file steps of the file forms.

#include "place.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attributes.h"
#include "copy.h"
#include "diagnostics.h"
#include "durability.h"
#include "filename.h"
#include "gettext.h"
#include "host.h"
#include "manifest.h"
#include "new-file.h"
#include "permissions.h"
#include "quotearg.h"
#include "safe-io.h"
#include "strip-program.h"
#include "xalloc.h"

namespace {

// A file that fits is read whole with one call; a larger one in blocks of this size, large
// enough that the calls cost little beside the copying of the data.
constexpr size_t CMP_BLOCK_SIZE = 128 * 1024;

// Reads from FD at OFFSET into BUF until NEED bytes are in, asking for up to ROOM (at least
// NEED) at a time; always reads once. Returns the bytes read, up to ROOM, or -1 after a
// failed read. The file's own offset stays where it was, for the copy that may follow.
ssize_t read_at_least(int fd, off_t offset, char *buf, size_t need, size_t room) {
  size_t got = 0;
  do {
    ssize_t n;
    while ((n = pread(fd, buf + got, room - got, offset + static_cast<off_t>(got))) < 0 &&
           errno == EINTR) {
    }
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += n;
  } while (got < need);
  return got;
}

// Whether the two files open on A_FD and B_FD, both found SIZE bytes long, hold the same
// bytes. Each read asks for one byte beyond what is left, so the read that brings the last
// bytes also shows the end of the file, or that the file has grown meanwhile; a regular
// file answers short only at its end, so a file that fits a block is read with one call.
// A read error counts as a difference: taking it for the end of the file would leave a
// destination that was never compared and call it up to date.
bool have_same_content(int a_fd, int b_fd, off_t size, struct copy_run *run) {
  // Made once for the run, at its first comparison; pages are touched only as far as the
  // files reach.
  if (run->compare_buffers == nullptr)
    run->compare_buffers = xcharalloc(2 * CMP_BLOCK_SIZE);
  char *const a_buff = run->compare_buffers;
  char *const b_buff = a_buff + CMP_BLOCK_SIZE;
  off_t left = size;
  for (off_t at = 0;; at += CMP_BLOCK_SIZE) {
    size_t const room = left < static_cast<off_t>(CMP_BLOCK_SIZE) ? left + 1 : CMP_BLOCK_SIZE;
    size_t const need = left < static_cast<off_t>(room) ? static_cast<size_t>(left) : room;
    if (read_at_least(a_fd, at, a_buff, need, room) != static_cast<ssize_t>(need) ||
        read_at_least(b_fd, at, b_buff, need, room) != static_cast<ssize_t>(need) ||
        memcmp(a_buff, b_buff, need) != 0)
      return false;
    if (need < room)
      return true;
    left -= need;
  }
}

// The process's own IDs, asked once: they cannot change during a run.
uid_t real_uid() {
  static uid_t const uid = getuid();
  return uid;
}

gid_t real_gid() {
  static gid_t const gid = getgid();
  return gid;
}

uid_t effective_uid() {
  static uid_t const uid = geteuid();
  return uid;
}

// Who can change the entries of the directory D: asked of the directory once per run.
entry_changers entries_changed_by(dest_dir *d) {
  if (d->writers == dest_dir::changers::UNASKED) {
    struct stat st;
    bool const ours = fstatat(d->fd, ".", &st, 0) == 0 && st.st_uid == effective_uid() &&
                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    d->writers = ours ? dest_dir::changers::THIS_USER : dest_dir::changers::OTHERS;
  }
  return d->writers == dest_dir::changers::THIS_USER ? entry_changers::THIS_USER
                                                     : entry_changers::OTHERS;
}

bool need_copy(struct source_file const *source, char const *dest_name,
               struct cp_options const *req, struct copy_run *run) {
  if (extra_mode(req->mode))
    return true;

  // The source is compared through the descriptor the copy would read, so the file
  // compared is the file copied; one that is not a regular file is copied, not compared.
  if (!source->fd.valid() || source->status_errno != 0 || !S_ISREG(source->sb.st_mode))
    return true;
  struct stat const &src_sb = source->sb;
  // The destination is looked at in the directory it would be placed in, which -D may have
  // handed over already; one that cannot be opened is for the copy to report. Only a
  // regular file is opened: a link, a FIFO or a device under the name means a copy.
  if (!pin_directory(&run->dir, dest_name))
    return true;
  struct stat dest_sb;
  unique_fd dest(open_regular(run->dir.fd(), entry_name(dest_name), &dest_sb,
                              entries_changed_by(run->dir.get())));
  if (!dest.valid())
    return true;

  uid_t const owner = req->owner_id == static_cast<uid_t>(-1) ? real_uid() : req->owner_id;
  gid_t const group = req->group_id == static_cast<gid_t>(-1) ? real_gid() : req->group_id;
  bool const same_attributes = !extra_mode(src_sb.st_mode) && !extra_mode(dest_sb.st_mode) &&
                               src_sb.st_size == dest_sb.st_size &&
                               (dest_sb.st_mode & CHMOD_MODE_BITS) == req->mode &&
                               dest_sb.st_uid == owner && dest_sb.st_gid == group;
  // A fresh placement carries no extended access-list entries and no capabilities, so a
  // destination with either is not what it would give.
  bool const content_match = same_attributes &&
                             permission_extras_of(dest.get()) == permission_extras::none &&
                             have_same_content(source->fd.get(), dest.get(), src_sb.st_size, run);
  return !content_match;
}

// Strips P's new file in its private directory, where it has the destination's own name,
// then opens what the program left there. Only a regular file of this user's with no other
// name is taken: anything else was put there by someone else, and setting attributes on it
// would hand them out.
bool strip_pending(struct pending_file *p, struct cp_options const *x) {
  new_file &f = p->file;
  if (f.close() != 0) {
    error(0, errno, _("failed to close %s"), quote(p->dst_name));
    return false;
  }
  // The program's messages then name the file; "./" keeps a name that starts with "-" from
  // being taken for an option.
  char *name = file_name_concat(".", f.hidden_name(), nullptr);
  bool const stripped = run_strip(x->strip_command, f.private_fd(), name);
  free(name);
  if (!stripped)
    return false;
  if (!f.reopen()) {
    error(0, errno, _("skipping file %s, as it was replaced while being stripped"),
          quote(p->dst_name));
    return false;
  }
  if (fstat(f.fd(), &f.sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(p->dst_name));
    return false;
  }
  if (!S_ISREG(f.sb.st_mode) || f.sb.st_uid != effective_uid() || f.sb.st_nlink != 1) {
    error(0, 0, _("skipping file %s, as it was replaced while being stripped"), quote(p->dst_name));
    return false;
  }
  return true;
}

// Removes P's private directory, which its file has left. False after reporting why.
bool remove_private(struct pending_file *p) {
  if (!p->file.in_private())
    return true;
  char *path = p->file.private_path();
  private_removal const removed = p->file.remove_private();
  // Read apart: the report's other arguments make calls, in no set order.
  int const remove_errno = errno;
  // A name that holds another directory now says no more than that the one made is not
  // there to be removed.
  if (removed != private_removal::DONE)
    error(0, removed == private_removal::FAILED ? remove_errno : 0, _("cannot remove %s"),
          quote(path));
  free(path);
  return removed == private_removal::DONE;
}

// Strips (when asked) and gives the attributes to P's new file, made by copy_prepare: what
// a placement does between its two steps. False after reporting why, with nothing left of
// the new file.
bool finish_new_file(struct pending_file *p, struct cp_options const *x) {
  if (x->strip_program != nullptr && !strip_pending(p, x)) {
    if (p->file.discard() != 0 && errno != ENOENT)
      error(EXIT_FAILURE, errno, _("cannot unlink %s"), p->dst_name);
    return false;
  }
  return set_attributes(p, x);
}

// Reports that the sync of P's destination failed with ERR.
void report_sync_failure(struct pending_file const *p, int err) {
  error(0, err, _("cannot sync %s"), quote(p->dst_name));
}

// Makes the data of P's new file durable before it is named. False after reporting why;
// the new file is then removed and the destination stays as it was.
bool sync_new_file(struct pending_file *p) {
  durable_file f = {p->file.fd(), p->file.sb.st_dev};
  if (sync_data(&f, 1))
    return true;
  report_sync_failure(p, f.err);
  (void)p->file.discard();
  return false;
}

// Makes the new entries of the directory P was placed in durable. False after reporting
// why.
bool sync_placed_directory(struct pending_file const *p) {
  int const err = sync_directory(p->file.dir().fd());
  if (err == 0)
    return true;
  report_sync_failure(p, err);
  return false;
}

// Looks at P's new file, with every attribute it is placed with, for its entry in RUN's
// manifest (when one is kept) into *ST. False after reporting why.
bool look_at_new_file(struct pending_file *p, struct copy_run const *run, struct stat *st) {
  if (run->manifest == nullptr || fstat(p->file.fd(), st) == 0)
    return true;
  error(0, errno, _("cannot fstat %s"), quote(p->dst_name));
  return false;
}

// Records P, just placed as it showed ST before, and the backup it made, in RUN's manifest
// when one is kept. False after reporting why.
bool record_placement(struct pending_file const *p, struct stat const &st, struct copy_run *run) {
  if (run->manifest == nullptr)
    return true;
  bool const ok = manifest_add(run->manifest, p->dst_name, st, entry_kind::FILE);
  return (p->backup == nullptr ||
          manifest_add_named(run->manifest, p->backup, entry_kind::BACKUP)) &&
         ok;
}

// Whether the destination TO may be placed under RUN's manifest root, when one is kept;
// one that may not is reported.
bool recordable(char const *to, struct copy_run *run) {
  return run->manifest == nullptr || manifest_covers(run->manifest, to);
}

// Records the destination TO that a comparison left as it was: it is still part of what the
// run installs.
bool record_unchanged(char const *to, struct copy_run *run) {
  return run->manifest == nullptr || manifest_add_named(run->manifest, to, entry_kind::FILE);
}

// How many placements a durable run keeps pending at once: each holds a descriptor and
// possibly a hidden file the signal handlers must know of. A few descriptors stay free
// for the source, the directory and the strip program.
size_t batch_limit() {
  constexpr size_t RESERVED_FDS = 16;
  // Two armed names stay free for the exchange of a backup during a commit.
  size_t limit = pending_signals::CAPACITY - 2;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit =
        rl.rlim_cur <= RESERVED_FDS + 1 ? 1 : std::min<size_t>(limit, rl.rlim_cur - RESERVED_FDS);
  return limit;
}

// The operands of a durable run that wait together for their commit: for each, its
// destination name (owned), its pending placement, made in place and ended by release, and
// the lines its steps write, held until the batch is done so that the run's output comes in
// the operands' order. An operand that failed keeps its place, for its lines.
class batch {
public:
  explicit batch(size_t limit)
      : limit_(limit), slots_(static_cast<slot *>(xnmalloc(limit, sizeof(slot)))),
        files_(static_cast<durable_file *>(xnmalloc(limit, sizeof(durable_file)))),
        lines_(static_cast<held_output *>(xnmalloc(limit, sizeof(held_output)))) {
    for (size_t i = 0; i < limit_; i++)
      new (&lines_[i]) held_output();
  }
  ~batch() {
    clear();
    for (size_t i = 0; i < limit_; i++)
      lines_[i].~held_output();
    free(lines_);
    free(files_);
    free(slots_);
  }
  batch(batch const &) = delete;
  batch &operator=(batch const &) = delete;

  // The records of each operand's lines, one for each place of the batch.
  held_output *lines() { return lines_; }
  size_t capacity() const { return limit_; }
  size_t size() const { return n_; }
  bool full() const { return n_ == limit_; }
  char const *from(size_t i) const { return slots_[i].from; }
  char const *to(size_t i) const { return slots_[i].to; }
  // The placement of operand I; null once given up.
  pending_file *pending(size_t i) { return slots_[i].live ? slots_[i].p() : nullptr; }
  // How operand I's new file looked, attributes set, for the manifest.
  struct stat *placed(size_t i) {
    return &slots_[i].placed;
  }

  // A new operand FROM with its destination TO (now owned), its placement not yet made.
  pending_file *add(char const *from, char *to) {
    slot &s = slots_[n_++];
    s.from = from;
    s.to = to;
    new (s.room) pending_file();
    s.live = true;
    return s.p();
  }
  // Gives up operand I's placement; a new file that was not placed is removed.
  void release(size_t i) {
    if (slots_[i].live)
      slots_[i].p()->~pending_file();
    slots_[i].live = false;
  }
  // Passes on the lines of every operand, in their order, and gives up every operand,
  // placement and name.
  void clear() {
    for (size_t i = 0; i < n_; i++)
      lines_[i].pass_on();
    while (n_ != 0) {
      release(n_ - 1);
      free(slots_[--n_].to);
    }
  }

  // Whether an operand whose destination entry is BASE must wait for this batch to be
  // committed: the same name again is checked against what the run has placed.
  bool names(char const *base) const {
    for (size_t i = 0; i < n_; i++)
      if (strcmp(last_component(slots_[i].from), base) == 0)
        return true;
    return false;
  }

  // Makes the data of every pending placement durable together; one whose sync failed
  // is reported and given up, its destination left as it was. False when any failed.
  bool sync_data_of_all(output_hold *hold) {
    size_t n = 0;
    for (size_t i = 0; i < n_; i++)
      if (pending_file *p = pending(i))
        files_[n++] = {p->file.fd(), p->file.sb.st_dev};
    if (sync_data(files_, n))
      return true;
    size_t k = 0;
    for (size_t i = 0; i < n_; i++) {
      pending_file *p = pending(i);
      if (p == nullptr)
        continue;
      int const err = files_[k++].err;
      if (err != 0) {
        hold->select(i);
        report_sync_failure(p, err);
        release(i);
      }
    }
    return false;
  }

  // Makes the new entries of the directory of each placement still held (each placed)
  // durable, once for each directory, and reports each placement whose directory failed.
  // The whole file system is synced: it reports a file system that went down after the
  // renames, where a directory's own sync may find nothing left to write and succeed.
  // False when any failed.
  bool sync_directories(output_hold *hold) {
    bool ok = true;
    dest_dir const *last = nullptr;
    int err = 0;
    for (size_t i = 0; i < n_; i++) {
      pending_file *p = pending(i);
      if (p == nullptr)
        continue;
      // The run's one pinned directory serves every operand of a target directory.
      if (p->file.dir().get() != last) {
        last = p->file.dir().get();
        err = sync_file_system_of(last->fd);
      }
      if (err != 0) {
        hold->select(i);
        report_sync_failure(p, err);
        ok = false;
      }
    }
    return ok;
  }

private:
  struct slot {
    char const *from;
    char *to;
    bool live;
    struct stat placed;
    alignas(pending_file) unsigned char room[sizeof(pending_file)];
    pending_file *p() { return std::launder(reinterpret_cast<pending_file *>(room)); }
  };

  size_t limit_;
  size_t n_ = 0;
  slot *slots_;
  durable_file *files_;
  held_output *lines_;
};

// Prepares operands of FILES from *NEXT on into B until it is full or an operand's
// destination must wait for it, each one's lines into its record of HOLD. False when one
// of them failed (reported).
bool prepare_batch(int n_files, char *const *files, int *next, char const *to_dir,
                   struct cp_options const *x, struct copy_run *run, batch *b, output_hold *hold) {
  bool ok = true;
  for (; *next < n_files && !b->full(); ++*next) {
    char const *from = files[*next];
    char const *base = last_component(from);
    if (b->names(base))
      break;
    char *to = file_name_concat(to_dir, base, nullptr);
    // Every operand takes a place, for its lines.
    pending_file *p = b->add(from, to);
    size_t const i = b->size() - 1;
    hold->select(i);
    if (!recordable(to, run)) {
      b->release(i);
      ok = false;
      continue;
    }
    source_file source;
    open_source(from, &source);
    if (x->copy_only_if_needed && !need_copy(&source, to, x, run)) {
      b->release(i);
      ok = record_unchanged(to, run) && ok;
      continue;
    }
    if (!copy_prepare(from, to, x, run, &source, p) || !finish_new_file(p, x) ||
        !look_at_new_file(p, run, b->placed(i))) {
      b->release(i);
      ok = false;
    }
  }
  return ok;
}

// Makes the data of B's pending placements durable, puts each in place and makes their
// names durable, each operand's lines into its record of HOLD. False when any failed
// (reported).
bool commit_batch(batch *b, struct cp_options const *x, struct copy_run *run, output_hold *hold) {
  bool ok = true;
  if (b->size() != 0)
    ok = b->sync_data_of_all(hold) && ok;
  for (size_t i = 0; i < b->size(); i++) {
    pending_file *p = b->pending(i);
    if (p == nullptr)
      continue;
    hold->select(i);
    switch (copy_commit(p, x, run)) {
    case commit_result::YES:
      ok = record_placement(p, *b->placed(i), run) && ok;
      ok = remove_private(p) && ok;
      break;
    case commit_result::FAILED:
      b->release(i);
      ok = false;
      break;
    case commit_result::AGAIN:
      b->release(i);
      ok = install_file_in_file(b->from(i), b->to(i), x, run) && ok;
      break;
    }
  }
  return b->sync_directories(hold) && ok;
}

} // namespace

bool extra_mode(mode_t input) {
  mode_t const mask = S_IRWXUGO | S_IFMT;
  return (input & ~mask) != 0;
}

bool install_file_in_file(char const *from, char const *to, struct cp_options const *x,
                          struct copy_run *run) {
  if (!recordable(to, run))
    return false;
  // The source is opened once: the comparison and the copy read the same file.
  source_file source;
  open_source(from, &source);
  // An identical destination is left exactly as it is, even on a read-only file system.
  if (x->copy_only_if_needed && !need_copy(&source, to, x, run))
    return record_unchanged(to, run);

  // Every step works on the new file, which has no name or a hidden one; only when all of
  // them have succeeded does it take the destination's name. A system that turns out to
  // allow no naming of an unnamed file gets the placement again, under a hidden name, from
  // a source opened again: a regular file, as only such a source is copied unnamed.
  for (bool again = false;; again = true) {
    if (again)
      open_source(from, &source);
    struct pending_file p;
    struct stat placed;
    if (!copy_prepare(from, to, x, run, &source, &p) || !finish_new_file(&p, x) ||
        !look_at_new_file(&p, run, &placed))
      return false;
    if (x->sync && !sync_new_file(&p))
      return false;
    switch (copy_commit(&p, x, run)) {
    case commit_result::YES: {
      bool const recorded = record_placement(&p, placed, run);
      return remove_private(&p) && (!x->sync || sync_placed_directory(&p)) && recorded;
    }
    case commit_result::FAILED:
      return false;
    case commit_result::AGAIN:
      break;
    }
  }
}

bool install_file_in_dir(char const *from, char const *to_dir, struct cp_options const *x,
                         struct copy_run *run) {
  char const *from_base = last_component(from);
  char *to = file_name_concat(to_dir, from_base, nullptr);
  bool ret = install_file_in_file(from, to, x, run);
  free(to);
  return ret;
}

bool install_files_in_dir(int n_files, char *const *files, char const *to_dir,
                          struct cp_options const *x, struct copy_run *run) {
  // One file alone costs a data sync of its own and one of its directory.
  if (!x->sync || n_files == 1) {
    bool ok = true;
    for (int i = 0; i < n_files; i++)
      ok = install_file_in_dir(files[i], to_dir, x, run) && ok;
    return ok;
  }
  // Every new file of a batch is made and finished first, their data are made durable
  // together, then each is put in place, and the file system is synced once after that.
  // A file being stripped waits in a private directory of its own, which the signal
  // handlers know of one at a time: such files go one by one.
  batch b(x->strip_program != nullptr ? 1 : batch_limit());
  bool ok = true;
  for (int next = 0; next < n_files;) {
    {
      output_hold hold(b.lines(), b.capacity());
      ok = prepare_batch(n_files, files, &next, to_dir, x, run, &b, &hold) && ok;
      ok = commit_batch(&b, x, run, &hold) && ok;
    }
    b.clear();
  }
  return ok;
}
