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
#include <sys/wait.h>
#include <unistd.h>

#include "attributes.h"
#include "copy.h"
#include "diagnostics.h"
#include "durability.h"
#include "filename.h"
#include "gettext.h"
#include "permissions.h"
#include "quotearg.h"
#include "safe-io.h"
#include "xalloc.h"

namespace {

enum { CMP_BLOCK_SIZE = 4096 };

// Reserved once for the process; only have_same_content uses them.
char a_buff[CMP_BLOCK_SIZE];
char b_buff[CMP_BLOCK_SIZE];

// A read error counts as a difference: taking it for the end of the file would leave a
// destination that was never compared and call it up to date.
bool have_same_content(int a_fd, int b_fd) {
  for (;;) {
    size_t size = full_read(a_fd, a_buff, sizeof a_buff);
    if (size < sizeof a_buff && errno != 0)
      return false;
    if (size == 0)
      return true;
    size_t b_size = full_read(b_fd, b_buff, sizeof b_buff);
    if (b_size != size || (b_size < sizeof b_buff && errno != 0))
      return false;
    if (memcmp(a_buff, b_buff, size) != 0)
      return false;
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

// Opens NAME for the comparison: never through a link, never waiting on a FIFO. Returns
// the descriptor with its status in *SB when NAME is a regular file, else -1.
int open_regular(char const *name, struct stat *sb) {
  int fd = open_safer(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (fstat(fd, sb) != 0 || !S_ISREG(sb->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool need_copy(char const *src_name, char const *dest_name, struct cp_options const *req) {
  if (extra_mode(req->mode))
    return true;

  // Both files are looked at through descriptors, so the file compared is the file whose
  // status was checked; a link at either name is not a regular file and means a copy.
  struct stat src_sb, dest_sb;
  int src_fd = open_regular(src_name, &src_sb);
  if (src_fd < 0)
    return true;
  int dest_fd = open_regular(dest_name, &dest_sb);
  if (dest_fd < 0) {
    close(src_fd);
    return true;
  }

  uid_t const owner = req->owner_id == static_cast<uid_t>(-1) ? real_uid() : req->owner_id;
  gid_t const group = req->group_id == static_cast<gid_t>(-1) ? real_gid() : req->group_id;
  bool const same_attributes = !extra_mode(src_sb.st_mode) && !extra_mode(dest_sb.st_mode) &&
                               src_sb.st_size == dest_sb.st_size &&
                               (dest_sb.st_mode & CHMOD_MODE_BITS) == req->mode &&
                               dest_sb.st_uid == owner && dest_sb.st_gid == group;
  bool const content_match = same_attributes && have_same_content(src_fd, dest_fd);
  close(src_fd);
  close(dest_fd);
  return !content_match;
}

// Runs the strip program on the file named NAME and waits for it.
bool strip(char const *name, struct cp_options const *req) {
  // The child would write out whatever is still buffered here a second time.
  fflush(stdout);

  pid_t pid = fork();
  if (pid == -1) {
    error(0, errno, _("fork system call failed"));
    return false;
  }
  if (pid == 0) {
    execlp(req->strip_program, req->strip_program, name, static_cast<char *>(nullptr));
    // The parent closes the standard streams and reports their errors; the child must
    // not report them a second time through the at-exit routines.
    error(0, errno, _("cannot run %s"), req->strip_program);
    _exit(EXIT_FAILURE);
  }
  int status;
  pid_t r;
  do
    r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    error(0, errno, _("waiting for strip"));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

// Strips P's new file under its hidden name, then opens what the program left there.
// Only a regular file of this user's with no other name is taken: anything else was put
// there by someone else, and setting attributes on it would hand them out.
bool strip_pending(struct pending_file *p, struct cp_options const *x) {
  new_file &f = p->file;
  if (f.close() != 0) {
    error(0, errno, _("failed to close %s"), quote(p->dst_name));
    return false;
  }
  char *path = f.hidden_path();
  bool const stripped = strip(path, x);
  free(path);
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
// destination name (owned) and its pending placement, made in place and ended by release.
class batch {
public:
  explicit batch(size_t limit)
      : limit_(limit), slots_(static_cast<slot *>(xnmalloc(limit, sizeof(slot)))),
        files_(static_cast<durable_file *>(xnmalloc(limit, sizeof(durable_file)))) {}
  ~batch() {
    clear();
    free(files_);
    free(slots_);
  }
  batch(batch const &) = delete;
  batch &operator=(batch const &) = delete;

  size_t size() const { return n_; }
  bool full() const { return n_ == limit_; }
  char const *from(size_t i) const { return slots_[i].from; }
  char const *to(size_t i) const { return slots_[i].to; }
  // The placement of operand I; null once given up.
  pending_file *pending(size_t i) { return slots_[i].live ? slots_[i].p() : nullptr; }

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
  // Gives up the last operand, placement and name.
  void drop_last() {
    release(n_ - 1);
    free(slots_[--n_].to);
  }
  void clear() {
    while (n_ != 0)
      drop_last();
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
  bool sync_data_of_all() {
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
  bool sync_directories() {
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
    alignas(pending_file) unsigned char room[sizeof(pending_file)];
    pending_file *p() { return std::launder(reinterpret_cast<pending_file *>(room)); }
  };

  size_t limit_;
  size_t n_ = 0;
  slot *slots_;
  durable_file *files_;
};

// Prepares operands of FILES from *NEXT on into B until it is full or an operand's
// destination must wait for it. False when one of them failed (reported).
bool prepare_batch(int n_files, char *const *files, int *next, char const *to_dir,
                   struct cp_options const *x, struct copy_run *run, batch *b) {
  bool ok = true;
  for (; *next < n_files && !b->full(); ++*next) {
    char const *from = files[*next];
    char const *base = last_component(from);
    if (b->names(base))
      break;
    char *to = file_name_concat(to_dir, base, nullptr);
    if (x->copy_only_if_needed && !need_copy(from, to, x)) {
      free(to);
      continue;
    }
    pending_file *p = b->add(from, to);
    if (!copy_prepare(from, to, x, run, p) || !finish_new_file(p, x)) {
      b->drop_last();
      ok = false;
    }
  }
  return ok;
}

} // namespace

bool extra_mode(mode_t input) {
  mode_t const mask = S_IRWXUGO | S_IFMT;
  return (input & ~mask) != 0;
}

bool install_file_in_file(char const *from, char const *to, struct cp_options const *x,
                          struct copy_run *run) {
  // An identical destination is left exactly as it is, even on a read-only file system.
  if (x->copy_only_if_needed && !need_copy(from, to, x))
    return true;

  // Every step works on the new file, which has no name or a hidden one; only when all of
  // them have succeeded does it take the destination's name. A system that turns out to
  // allow no naming of an unnamed file gets the placement again, under a hidden name.
  for (;;) {
    struct pending_file p;
    if (!copy_prepare(from, to, x, run, &p) || !finish_new_file(&p, x))
      return false;
    if (x->sync && !sync_new_file(&p))
      return false;
    switch (copy_commit(&p, x, run)) {
    case Committed::YES:
      return !x->sync || sync_placed_directory(&p);
    case Committed::FAILED:
      return false;
    case Committed::AGAIN:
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
  batch b(batch_limit());
  bool ok = true;
  for (int next = 0; next < n_files;) {
    ok = prepare_batch(n_files, files, &next, to_dir, x, run, &b) && ok;
    if (b.size() != 0)
      ok = b.sync_data_of_all() && ok;
    for (size_t i = 0; i < b.size(); i++) {
      pending_file *p = b.pending(i);
      if (p == nullptr)
        continue;
      switch (copy_commit(p, x, run)) {
      case Committed::YES:
        break;
      case Committed::FAILED:
        b.release(i);
        ok = false;
        break;
      case Committed::AGAIN:
        b.release(i);
        ok = install_file_in_file(b.from(i), b.to(i), x, run) && ok;
        break;
      }
    }
    ok = b.sync_directories() && ok;
    b.clear();
  }
  return ok;
}
