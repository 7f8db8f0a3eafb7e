// The durable batch: its operands held together, their placements made, synced, committed
// and their directories synced in that order.

#include "batch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>

#include "comparison.h"
#include "copy.h"
#include "diagnostics.h"
#include "durability.h"
#include "filename.h"
#include "new-file.h"
#include "pending-signals.h"
#include "place.h"
#include "reports.h"
#include "strip-step.h"
#include "xalloc.h"

namespace {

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

// N records of T, each made when the array is and ended with it; memory that cannot be had
// ends the process with "memory exhausted", as every allocation of the program does.
template <typename T> class fixed_array {
public:
  explicit fixed_array(size_t n) : n_(n), items_(static_cast<T *>(xnmalloc(n, sizeof(T)))) {
    for (size_t i = 0; i < n_; i++)
      new (&items_[i]) T();
  }
  ~fixed_array() {
    for (size_t i = n_; i-- != 0;)
      items_[i].~T();
    free(items_);
  }
  fixed_array(fixed_array const &) = delete;
  fixed_array &operator=(fixed_array const &) = delete;

  size_t size() const { return n_; }
  T *data() { return items_; }
  T &operator[](size_t i) { return items_[i]; }
  T const &operator[](size_t i) const { return items_[i]; }

private:
  size_t n_;
  T *items_;
};

// The operands of a durable run that wait together for their commit: for each, its
// destination name (owned), its pending placement, ended by release, and the lines its steps
// write, held until the batch is done so that the run's output comes in the operands' order.
// An operand that failed keeps its place, for its lines.
class batch {
public:
  explicit batch(size_t limit) : slots_(limit), files_(limit), lines_(limit) {}
  ~batch() { clear(); }
  batch(batch const &) = delete;
  batch &operator=(batch const &) = delete;

  // The records of each operand's lines, one for each place of the batch.
  held_output *lines() { return lines_.data(); }
  size_t capacity() const { return slots_.size(); }
  size_t size() const { return n_; }
  bool full() const { return n_ == slots_.size(); }
  char const *from(size_t i) const { return slots_[i].from; }
  char const *to(size_t i) const { return slots_[i].to; }
  // The placement of operand I; null once given up.
  pending_file *pending(size_t i) {
    return slots_[i].file.has_value() ? &*slots_[i].file : nullptr;
  }
  // How operand I's new file looked, attributes set, for the manifest.
  struct stat *placed(size_t i) {
    return &slots_[i].placed;
  }

  // A new operand FROM with its destination TO (now owned), its placement not yet made.
  pending_file *add(char const *from, char *to) {
    slot &s = slots_[n_++];
    s.from = from;
    s.to = to;
    return &s.file.emplace();
  }
  // Gives up operand I's placement; a new file that was not placed is removed.
  void release(size_t i) { slots_[i].file.reset(); }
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
    if (sync_data(files_.data(), n))
      return true;
    size_t k = 0;
    for (size_t i = 0; i < n_; i++) {
      pending_file *p = pending(i);
      if (p == nullptr)
        continue;
      int const err = files_[k++].err;
      if (err != 0) {
        hold->select(i);
        report_cannot_sync(err, p->dst_name);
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
        report_cannot_sync(err, p->dst_name);
        ok = false;
      }
    }
    return ok;
  }

private:
  struct slot {
    char const *from = nullptr;
    char *to = nullptr;
    std::optional<pending_file> file;
    struct stat placed {};
  };

  size_t n_ = 0;
  fixed_array<slot> slots_;
  fixed_array<durable_file> files_;
  fixed_array<held_output> lines_;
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
    if (!make_new_file(from, to, x, run, &source, p, b->placed(i))) {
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
