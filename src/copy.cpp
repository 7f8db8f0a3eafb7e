// The copy engine: one source file to one destination name.

#include "copy-internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupfile.h"
#include "diagnostics.h"
#include "extent-scan.h"
#include "file-set.h"
#include "filename.h"
#include "gettext.h"
#include "permissions.h"
#include "quotearg.h"
#include "safe-io.h"
#include "utimens.h"
#include "xalloc.h"

static constexpr char MODULE[] = "src/copy";

// The initial capacity of the set of destinations made in one run.
static constexpr size_t DEST_INFO_INITIAL_CAPACITY = 61;

// The least a dense copy reads at a time. Copying 256 MiB by read and write through
// buffers of 64 KiB to 4 MiB, on ext4 and tmpfs, 64 KiB took 12-20 % longer than the best
// (1 MiB) and 512 KiB came within 3 % of it; 2 and 4 MiB were slower again, and every
// step up costs memory.
static constexpr size_t DENSE_IO_SIZE = 512 * 1024;

// No copy buffer is larger, whatever block sizes the two files report: the least common
// multiple of two odd sizes can reach gigabytes.
static constexpr size_t IO_BUFFER_MAX = 8 * 1024 * 1024;

// Tries to find a free numbered backup name before giving up on a crowded directory.
static constexpr int BACKUP_NAME_TRIES = 100;

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

struct FdCloser {
  void operator()(int *fd) const { close(*fd); }
};

// ---- Options and entry ----

void cp_option_init(struct cp_options *x) {
  *x = cp_options{};
  x->backup_type = no_backups;
  x->sparse_mode = SPARSE_AUTO;
  x->mode = S_IRUSR | S_IWUSR;
}

namespace {

constexpr bool VALID_BACKUP_TYPE(backup_type type) {
  return static_cast<unsigned>(type) <= numbered_backups;
}

constexpr bool VALID_SPARSE_MODE(Sparse_type mode) {
  return mode == SPARSE_NEVER || mode == SPARSE_AUTO || mode == SPARSE_ALWAYS;
}

} // namespace

void valid_options(struct cp_options const *co) {
  affirm(MODULE, co != nullptr);
  affirm(MODULE, VALID_BACKUP_TYPE(co->backup_type));
  affirm(MODULE, VALID_SPARSE_MODE(co->sparse_mode));
}

void dest_info_init(struct cp_options *x) {
  x->dest_info = hash_initialize(DEST_INFO_INITIAL_CAPACITY, nullptr, triple_hash, triple_compare,
                                 triple_free);
  // Without the set, the refusals to overwrite a file made earlier in the run would
  // silently stop.
  if (x->dest_info == nullptr)
    xalloc_die();
}

// ---- Regular file data copy ----

size_t buffer_lcm(size_t a, size_t b, size_t lcm_max) {
  size_t size;
  if (a == 0) {
    size = b != 0 ? b : 8 * 1024;
  } else if (b == 0) {
    size = a;
  } else {
    size_t m = a, n = b;
    while (size_t r = m % n) {
      m = n;
      n = r;
    }
    size_t lcm = a / n * b;
    // The division undoes the product only when it did not wrap around.
    if (lcm <= lcm_max && lcm / b == a / n)
      return lcm;
    size = a;
  }
  return size <= lcm_max ? size : lcm_max;
}

bool is_nul(void const *buf, size_t bufsize) {
  using word = uintptr_t __attribute__((may_alias));
  // The sentinel after the data stops both scans, so neither needs a bounds check.
  word const *wp = static_cast<word const *>(buf);
  while (*wp == 0)
    wp++;
  char const *cp = reinterpret_cast<char const *>(wp);
  while (*cp == 0)
    cp++;
  return cp >= static_cast<char const *>(buf) + bufsize;
}

size_t io_blksize(struct stat const &sb) {
  constexpr size_t io_size = 64 * 1024;
  size_t blksize = 0 < sb.st_blksize && static_cast<size_t>(sb.st_blksize) <= SIZE_MAX / 8 + 1
                       ? static_cast<size_t>(sb.st_blksize)
                       : 512;
  return blksize < io_size ? io_size : blksize;
}

bool is_probably_sparse(struct stat const *sb) {
  return S_ISREG(sb->st_mode) && sb->st_blocks < sb->st_size / 512;
}

// Copies like sparse_copy; when END is not 0, a read that answers less than asked once END
// bytes have come ends the copy, saving the read that would only return 0. END is the size
// of a regular source: one that answers short there has reached its end, while a file of
// the kernel's own that claims a smaller size, or none, is read until it returns 0.
static bool copy_blocks(int src_fd, int dest_fd, char *buf, size_t buf_size, bool make_holes,
                        uintmax_t end, char const *src_name, char const *dst_name,
                        uintmax_t max_n_read, off_t *total_n_read, bool *last_write_made_hole) {
  *last_write_made_hole = false;
  *total_n_read = 0;

  while (max_n_read != 0) {
    size_t want = max_n_read < buf_size ? static_cast<size_t>(max_n_read) : buf_size;
    ssize_t n_read = read(src_fd, buf, want);
    if (n_read < 0) {
      if (errno == EINTR)
        continue;
      error(0, errno, _("error reading %s"), quote(src_name));
      return false;
    }
    if (n_read == 0)
      break;
    max_n_read -= n_read;
    *total_n_read += n_read;

    bool make_hole = false;
    if (make_holes) {
      buf[n_read] = 1;
      make_hole = is_nul(buf, n_read);
    }
    if (make_hole) {
      if (lseek(dest_fd, n_read, SEEK_CUR) < 0) {
        error(0, errno, _("cannot lseek %s"), quote(dst_name));
        return false;
      }
    } else if (full_write(dest_fd, buf, n_read) != static_cast<size_t>(n_read)) {
      error(0, errno, _("error writing %s"), quote(dst_name));
      return false;
    }
    *last_write_made_hole = make_hole;
    if (end != 0 && end <= static_cast<uintmax_t>(*total_n_read) &&
        static_cast<size_t>(n_read) < want)
      break;
  }
  return true;
}

bool sparse_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, bool make_holes,
                 char const *src_name, char const *dst_name, uintmax_t max_n_read,
                 off_t *total_n_read, bool *last_write_made_hole) {
  return copy_blocks(src_fd, dest_fd, buf, buf_size, make_holes, 0, src_name, dst_name, max_n_read,
                     total_n_read, last_write_made_hole);
}

// Moves FD's offset to OFFSET; reports a failure against NAME.
static bool seek_to(int fd, off_t offset, char const *name) {
  if (lseek(fd, offset, SEEK_SET) < 0) {
    error(0, errno, _("cannot lseek %s"), quote(name));
    return false;
  }
  return true;
}

bool extent_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, off_t src_total_size,
                 enum Sparse_type sparse_mode, char const *src_name, char const *dst_name,
                 bool *require_normal_copy) {
  *require_normal_copy = false;
  // Skipping a hole is making one: only the plain loop writes the zeros of a hole.
  if (sparse_mode == SPARSE_NEVER) {
    *require_normal_copy = true;
    return false;
  }

  struct extent_scan scan;
  extent_scan_init(src_fd, &scan);
  off_t const block = static_cast<off_t>(buf_size);
  off_t end_of_data = src_total_size;
  off_t pos = 0; // where both files' offsets stand after the last range copied
  bool ends_in_hole = false;
  for (;;) {
    if (!extent_scan_read(&scan)) {
      if (scan.initial_scan_failed) {
        *require_normal_copy = true;
        return false;
      }
      error(0, errno, _("cannot lseek %s"), quote(src_name));
      return false;
    }
    if (scan.ei_count == 0)
      break;
    // The range is widened to whole blocks as the plain loop reads them, so that the same
    // all-zero blocks become holes and the copy's allocation is the one it always was.
    extent_info const &ext = scan.ext_info[0];
    off_t start = ext.ext_logical - ext.ext_logical % block;
    if (src_total_size <= start)
      break;
    off_t const data_end = ext.ext_logical + static_cast<off_t>(ext.ext_length);
    off_t end = data_end % block == 0 ? data_end : data_end - data_end % block + block;
    if (src_total_size < end || end < data_end)
      end = src_total_size;
    if (start < pos)
      start = pos;
    if (end <= start)
      continue;

    if (!seek_to(src_fd, start, src_name) || (start != pos && !seek_to(dest_fd, start, dst_name)))
      return false;
    off_t n_read;
    if (!copy_blocks(src_fd, dest_fd, buf, buf_size, true, 0, src_name, dst_name,
                     static_cast<uintmax_t>(end - start), &n_read, &ends_in_hole))
      return false;
    pos = start + n_read;
    if (n_read < end - start) {
      // The source shrank while being copied: it ends where its data ended.
      end_of_data = pos;
      break;
    }
  }

  // Skipped holes and a final all-zero block moved only the offset; the length follows.
  if ((ends_in_hole || pos < end_of_data) && ftruncate(dest_fd, end_of_data) < 0) {
    error(0, errno, _("failed to extend %s"), quote(dst_name));
    return false;
  }
  return true;
}

// The largest count one kernel copy is asked for; the kernel caps a call lower anyway.
static constexpr size_t KERNEL_COPY_MAX = size_t{1} << 30;

// Results of kernel_copy.
enum class Kernel_copy { DONE, FALL_BACK, FAILED };

// Lets the kernel copy the regular file SRC_FD (SRC_SIZE bytes) into the empty regular file
// DEST_FD. FALL_BACK leaves both offsets where the copy stopped, for read and write to go
// on from there; this happens when the kernel cannot copy between the two files, when the
// source has holes a kernel copy could carry over, and on any failure after some progress,
// which read and write then meet again and report. FAILED has been reported.
static Kernel_copy kernel_copy(int src_fd, int dest_fd, off_t src_size, char const *src_name,
                               char const *dst_name) {
  off_t const first_hole = lseek(src_fd, 0, SEEK_HOLE);
  if (first_hole < 0)
    return Kernel_copy::FALL_BACK;
  if (first_hole < src_size)
    return seek_to(src_fd, 0, src_name) ? Kernel_copy::FALL_BACK : Kernel_copy::FAILED;

  off_t in = 0, out = 0;
  for (;;) {
    size_t want = (in < src_size ? static_cast<size_t>(src_size - in) : 0) + 1;
    if (KERNEL_COPY_MAX < want)
      want = KERNEL_COPY_MAX;
    ssize_t n = copy_file_range(src_fd, &in, dest_fd, &out, want, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // A first call that copies nothing of a non-empty file means the kernel cannot read it
    // this way (some file systems report sizes they cannot serve).
    if (n < 0 || (n == 0 && in == 0))
      break;
    if (n == 0 || (src_size <= in && static_cast<size_t>(n) < want))
      return Kernel_copy::DONE;
  }
  if (!seek_to(src_fd, in, src_name) || (out != 0 && !seek_to(dest_fd, out, dst_name)))
    return Kernel_copy::FAILED;
  return Kernel_copy::FALL_BACK;
}

// ---- Hidden names ----

namespace {

// The hidden file that exists at this moment, for the signal handler. The name is written
// only while pending_armed is 0, so the handler never sees it half made.
char pending_name[PATH_MAX];
volatile sig_atomic_t pending_armed;

void remove_pending_and_die(int sig) {
  if (pending_armed)
    unlink(pending_name);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A signal that ends the run removes the hidden file of the placement under way first;
// one ignored by whoever started the run stays ignored. Installed with the first hidden
// file: an unnamed file needs no handler, as it goes with the process.
void catch_fatal_signals() {
  static constexpr int sigs[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
  struct sigaction act = {};
  act.sa_handler = remove_pending_and_die;
  sigemptyset(&act.sa_mask);
  for (int sig : sigs)
    sigaddset(&act.sa_mask, sig);
  for (int sig : sigs) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &act, nullptr);
  }
}

void arm_pending(char const *name) {
  static bool signals_caught;
  if (!signals_caught) {
    catch_fatal_signals();
    signals_caught = true;
  }
  size_t const len = strlen(name);
  if (sizeof pending_name <= len)
    return;
  memcpy(pending_name, name, len + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending_armed = 1;
}

void disarm_pending() {
  pending_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Random bytes for hidden names, drawn from the kernel in batches so that a file costs no
// system call of its own.
unsigned char random_pool[512];
size_t random_left;

bool random_bytes(unsigned char *out, size_t n) {
  while (n--) {
    if (random_left == 0) {
      ssize_t got;
      do
        got = getrandom(random_pool, sizeof random_pool, 0);
      while (got < 0 && errno == EINTR);
      if (got <= 0)
        return false;
      random_left = static_cast<size_t>(got);
    }
    *out++ = random_pool[--random_left];
  }
  return true;
}

constexpr char NAME_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof NAME_CHARS == 64 + 1);

// 72 random bits: guessing the next name is hopeless, and a collision only costs a retry.
constexpr size_t HIDDEN_RANDOM_BYTES = 9;
constexpr size_t HIDDEN_RANDOM_CHARS = HIDDEN_RANDOM_BYTES * 8 / 6;
constexpr int HIDDEN_NAME_TRIES = 100;

// The length of the directory part of DST_NAME, a name that does not end in "/", up to
// and including its last slash; 0 for a name in the working directory.
size_t dir_part_len(char const *dst_name) {
  return static_cast<size_t>(last_component(dst_name) - dst_name);
}

// A new hidden name beside DST_NAME: its directory part (after "./" when it has none or
// starts with '-', so that the name is never taken for an option), a dot and random
// characters. Null with errno set when the
// kernel gives no random bytes.
char *hidden_name(char const *dst_name) {
  unsigned char bytes[HIDDEN_RANDOM_BYTES];
  if (!random_bytes(bytes, sizeof bytes))
    return nullptr;
  size_t const dir_len = dir_part_len(dst_name);
  bool const dot_first = dir_len == 0 || dst_name[0] == '-';
  char *name = xcharalloc(2 + dir_len + 1 + HIDDEN_RANDOM_CHARS + 1);
  char *q = name;
  if (dot_first) {
    *q++ = '.';
    *q++ = '/';
  }
  memcpy(q, dst_name, dir_len);
  q += dir_len;
  *q++ = '.';
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned const v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      *q++ = NAME_CHARS[(v >> shift) & 63];
  }
  *q = '\0';
  return name;
}

// Gives P's new file a hidden name beside P->dst_name through ATTEMPT (NAME), which makes
// the file appear under NAME and returns true, or returns false with errno set. A name
// taken already (EEXIST) means another try. True with the name in P->tmp_name and armed
// for the signal handler; false with errno set.
template <typename Attempt> bool take_hidden_name(struct pending_file *p, Attempt attempt) {
  for (int i = 0; i < HIDDEN_NAME_TRIES; i++) {
    char *name = hidden_name(p->dst_name);
    if (name == nullptr)
      return false;
    // Armed before the file appears: a signal in between removes nothing of anyone's, as
    // nobody else can know the name.
    arm_pending(name);
    if (attempt(name)) {
      p->tmp_name = name;
      return true;
    }
    int const saved_errno = errno;
    disarm_pending();
    free(name);
    errno = saved_errno;
    if (saved_errno != EEXIST)
      return false;
  }
  return false;
}

// Creates a hidden file beside P->dst_name, exclusively and never through a link, with
// MODE; its name goes to P->tmp_name. Returns the descriptor, or -1 with errno set.
int create_hidden(struct pending_file *p, mode_t mode) {
  int fd = -1;
  take_hidden_name(p, [&fd, mode](char const *name) {
    fd = open_safer(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0;
  });
  return fd;
}

// The directory of the destination of the latest call, and what is known of it.
struct dest_dir {
  char *name = nullptr;     // its directory part ("./" for none), owned
  size_t len = 0;           // the length of NAME
  bool acl_known = false;   // acl_default was asked of the kernel
  bool acl_default = false; // it has a default ACL
  bool no_unnamed = false;  // its file system makes no unnamed files
};
dest_dir current_dir;

// The directory DST_NAME is in, as a name that can be opened; a run placing files into one
// directory makes it once.
dest_dir &dir_of(char const *dst_name) {
  size_t const dir_len = dir_part_len(dst_name);
  char const *const dir = dir_len ? dst_name : "./";
  size_t const len = dir_len ? dir_len : 2;
  dest_dir &d = current_dir;
  if (d.name != nullptr && d.len == len && memcmp(d.name, dir, len) == 0)
    return d;
  free(d.name);
  d.name = xcharalloc(len + 1);
  memcpy(d.name, dir, len);
  d.name[len] = '\0';
  d.len = len;
  d.acl_known = false;
  d.no_unnamed = false;
  return d;
}

// Whether files made beside DST_NAME may inherit extended ACL entries from their
// directory. Asked of the kernel once for each directory in turn; a run placing files
// into one directory asks once.
bool dir_may_pass_on_acl(char const *dst_name) {
  dest_dir &d = dir_of(dst_name);
  if (!d.acl_known) {
    d.acl_default = acl_default_present(d.name);
    d.acl_known = true;
  }
  return d.acl_default;
}

// How an unnamed file gets its name: through its descriptor; where the kernel refuses that
// to this process (before Linux 6.10, without CAP_DAC_READ_SEARCH), through its entry in
// /proc; and once neither has worked, not at all: new files are then made under hidden
// names for the rest of the run.
enum class Link_way { DESCRIPTOR, PROC, NONE };
Link_way link_way = Link_way::DESCRIPTOR;

// The latest destination looked at was absent, and none taken for absent since was found
// taken: the next is taken for absent too until its link says otherwise.
bool new_names_expected;

// Creates an unnamed file in the directory of DST_NAME with MODE. Returns its descriptor;
// -1 with errno set on failure; -2 where the file system or the kernel makes no unnamed
// files, or they cannot be linked in here.
int create_unnamed(char const *dst_name, mode_t mode) {
  dest_dir &d = dir_of(dst_name);
  if (link_way == Link_way::NONE || d.no_unnamed)
    return -2;
  int fd = open_safer(d.name, O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // Asked once for each directory in turn.
    d.no_unnamed = true;
    return -2;
  }
  return fd;
}

enum class Linked { YES, FAILED, REFUSED };

// Links the unnamed file open as FD under NAME, which must be absent. FAILED with errno
// set; REFUSED when this system allows no way to.
Linked link_unnamed(int fd, char const *name) {
  if (link_way == Link_way::DESCRIPTOR) {
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
      return Linked::YES;
    if (errno != ENOENT)
      return Linked::FAILED;
  }
  if (linkat(AT_FDCWD, proc_fd_name(fd).text, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) {
    link_way = Link_way::PROC;
    return Linked::YES;
  }
  if (errno != ENOENT)
    return Linked::FAILED;
  // Both ways also say ENOENT when the directory has gone: that is a failure to report.
  struct stat st;
  if (stat(dir_of(name).name, &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return Linked::FAILED;
  }
  link_way = Link_way::NONE;
  return Linked::REFUSED;
}

// Renames OLD_NAME to NEW_NAME unless NEW_NAME exists (EEXIST then). A file system that
// cannot tell falls back to checking first, which leaves a moment for a race.
int rename_noreplace(char const *old_name, char const *new_name) {
  if (renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -1;
  struct stat st;
  if (lstat(new_name, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(old_name, new_name);
}

// Errors of link() that mean the file system makes no hard links at all.
bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV;
}

} // namespace

pending_file::~pending_file() {
  if (tmp_name != nullptr || fd >= 0)
    copy_discard(this);
  free(backup);
}

int copy_discard(struct pending_file *p) {
  if (p->fd >= 0) {
    close(p->fd);
    p->fd = -1;
  }
  int r = 0;
  if (p->tmp_name != nullptr) {
    r = unlink(p->tmp_name);
    int const saved_errno = errno;
    // Disarmed only now: a signal before the removal must still remove the file.
    disarm_pending();
    free(p->tmp_name);
    p->tmp_name = nullptr;
    errno = saved_errno;
  }
  return r;
}

// Makes the source SOURCE_DESC, a FIFO or a device opened without waiting, ready to be read
// as if it had been opened the ordinary way: reads wait for data again, and a FIFO is read
// only once a writer has come (a FIFO that never had one would read as empty). The
// descriptor stays the one examined, so no second open can find another file. Returns
// false after reporting why.
static bool await_data(int source_desc, char const *src_name, mode_t mode) {
  int const flags = fcntl(source_desc, F_GETFL);
  if (flags < 0 || fcntl(source_desc, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error(0, errno, _("cannot open %s for reading"), quote(src_name));
    return false;
  }
  if (!S_ISFIFO(mode))
    return true;
  struct pollfd pfd = {source_desc, POLLIN, 0};
  while (poll(&pfd, 1, -1) < 0)
    if (errno != EINTR) {
      error(0, errno, _("error reading %s"), quote(src_name));
      return false;
    }
  return true;
}

// Makes the data of the new, open destination DEST_DESC (status DST_SB) that of the open
// source SOURCE_DESC (status SRC_OPEN_SB): chooses the buffer, keeps holes of a sparse source
// and sets the final length. Returns false after reporting a failure. Closes neither
// descriptor.
static bool copy_data(int source_desc, struct stat const *src_open_sb, int dest_desc,
                      struct stat const *dst_sb, char const *src_name, char const *dst_name,
                      struct cp_options const *x) {
  struct stat const &sb = *dst_sb;
  size_t const page_size = getpagesize();
  size_t const word_size = sizeof(uintptr_t);
  size_t const buf_alignment = buffer_lcm(page_size, word_size, SIZE_MAX);
  size_t const buf_alignment_slop = buf_alignment + word_size - 1;
  size_t buf_size = io_blksize(sb);
  bool const src_reg = S_ISREG(src_open_sb->st_mode);
  uintmax_t const src_size = static_cast<uintmax_t>(src_open_sb->st_size);

  bool sparse_src = false;
  bool make_holes = false;
  if (S_ISREG(sb.st_mode)) {
    sparse_src = is_probably_sparse(src_open_sb);
    if (x->sparse_mode == SPARSE_ALWAYS)
      make_holes = true;
    else if (x->sparse_mode == SPARSE_AUTO)
      make_holes = sparse_src;
  }

  if (!make_holes) {
    // A dense copy reads whole multiples of both files' block sizes, at least
    // DENSE_IO_SIZE at a time, and never more than IO_BUFFER_MAX.
    size_t const blcm_max = IO_BUFFER_MAX - buf_alignment_slop;
    size_t const blcm = buffer_lcm(io_blksize(*src_open_sb), buf_size, blcm_max);
    if (buf_size < DENSE_IO_SIZE)
      buf_size = DENSE_IO_SIZE;
    if (src_reg && src_size < buf_size)
      buf_size = src_size + 1;
    buf_size += blcm - 1;
    buf_size -= buf_size % blcm;
    if (buf_size == 0 || blcm_max < buf_size)
      buf_size = blcm;
  }

  // A file that one read takes whole has no access pattern worth a hint.
  bool const one_read = src_reg && src_size < buf_size;
  if (!one_read)
    fdadvise(source_desc, 0, 0, FADVISE_SEQUENTIAL);

  if (!make_holes && src_reg && S_ISREG(sb.st_mode) && !one_read) {
    switch (kernel_copy(source_desc, dest_desc, src_open_sb->st_size, src_name, dst_name)) {
    case Kernel_copy::DONE:
      return true;
    case Kernel_copy::FAILED:
      return false;
    case Kernel_copy::FALL_BACK:
      break;
    }
  }

  std::unique_ptr<char, FreeDeleter> buf_alloc(xcharalloc(buf_size + buf_alignment_slop));
  auto const raw = reinterpret_cast<uintptr_t>(buf_alloc.get());
  char *buf = buf_alloc.get() + (buf_alignment - raw % buf_alignment) % buf_alignment;

  if (sparse_src) {
    bool normal_copy_required;
    if (extent_copy(source_desc, dest_desc, buf, buf_size, src_open_sb->st_size, x->sparse_mode,
                    src_name, dst_name, &normal_copy_required))
      return true;
    if (!normal_copy_required)
      return false;
  }

  off_t n_read;
  bool wrote_hole_at_eof;
  if (!copy_blocks(source_desc, dest_desc, buf, buf_size, make_holes, src_reg ? src_size : 0,
                   src_name, dst_name, UINTMAX_MAX, &n_read, &wrote_hole_at_eof))
    return false;
  // Seeking over a trailing hole moved only the offset; the length must follow it.
  if (wrote_hole_at_eof && ftruncate(dest_desc, n_read) < 0) {
    error(0, errno, _("failed to extend %s"), quote(dst_name));
    return false;
  }
  return true;
}

// Copies the data of the open source into P's new, open file and gives it its times and,
// where its directory could have passed on extended entries, the base ACL of MODE.
static bool copy_reg_data(struct pending_file *p, struct cp_options const *x, int source_desc,
                          struct stat const *src_open_sb, mode_t mode) {
  if (fstat(p->fd, &p->sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(p->dst_name));
    return false;
  }
  if (!copy_data(source_desc, src_open_sb, p->fd, &p->sb, p->src_name, p->dst_name, x))
    return false;

  if (x->preserve_timestamps) {
    struct timespec const timespec[2] = {p->src_sb.st_atim, p->src_sb.st_mtim};
    if (fdutimens(p->fd, nullptr, timespec) != 0)
      error(0, errno, _("preserving times for %s"), quote(p->dst_name));
  }

  // A file created in a directory without a default ACL has no extended entries to clear,
  // and its mode is the one it was made with unless a umask took bits away.
  bool has_mode;
  if (dir_may_pass_on_acl(p->dst_name)) {
    if (set_acl(p->dst_name, p->fd, mode) != 0)
      return false;
    has_mode = true;
  } else {
    has_mode = (p->sb.st_mode & CHMOD_MODE_BITS) == mode;
  }
  p->mode_is_final = has_mode && mode == x->mode;
  return true;
}

static bool check_destination(struct pending_file *p, struct cp_options const *x);

// Creates the new file of P for DST_NAME: unnamed where UNNAMED allows and the file system
// makes such files, with the final permission bits X->mode, as nobody can open it before
// it is placed; otherwise hidden beside DST_NAME, readable and writable by this user alone
// until its owner and mode are set. Copies the open source SOURCE_DESC (status
// SRC_OPEN_SB) into it, gives it the source's times under -p and, where its directory has
// a default ACL, a base ACL of its mode. Always closes SOURCE_DESC. Returns false after
// reporting a failure; the new file, if made, is then still P's to remove.
static bool copy_reg(struct pending_file *p, struct cp_options const *x, bool unnamed,
                     int source_desc, struct stat const *src_open_sb) {
  mode_t mode = x->mode & S_IRWXUGO;
  int dest_desc = unnamed ? create_unnamed(p->dst_name, mode) : -2;
  if (dest_desc < 0 && p->dst_unchecked) {
    // Without an unnamed file the destination matters: it is looked at now, as it would
    // have been first in a run that had not taken it for absent.
    int const saved_errno = errno;
    if (!check_destination(p, x)) {
      close(source_desc);
      return false;
    }
    if (p->have_dst_lstat)
      dest_desc = -2;
    errno = saved_errno;
  }
  if (dest_desc == -2) {
    mode = S_IRUSR | S_IWUSR;
    dest_desc = create_hidden(p, mode);
  }
  if (dest_desc < 0) {
    error(0, errno, _("cannot create regular file %s"), quote(p->dst_name));
    close(source_desc);
    return false;
  }
  p->fd = dest_desc;

  bool ok = copy_reg_data(p, x, source_desc, src_open_sb, mode);
  if (close(source_desc) < 0) {
    error(0, errno, _("failed to close %s"), quote(p->src_name));
    ok = false;
  }
  return ok;
}

// ---- Copying one file ----

static bool same_inode(struct stat const &a, struct stat const &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// True when copying SRC_NAME onto the existing DST_NAME may go ahead: false when both name
// the same file in a way that forbids it.
static bool same_file_ok(char const *src_name, struct stat const *src_sb, char const *dst_name,
                         struct stat const *dst_sb, struct cp_options const *x) {

  if (!same_inode(*src_sb, *dst_sb))
    return true;

  struct stat tmp_dst_sb, tmp_src_sb;
  if (lstat(dst_name, &tmp_dst_sb) != 0 || lstat(src_name, &tmp_src_sb) != 0)
    return true;
  struct stat const *src_sb_link = &tmp_src_sb;
  struct stat const *dst_sb_link = &tmp_dst_sb;
  bool const same_link = same_inode(*src_sb_link, *dst_sb_link);

  if (S_ISLNK(src_sb_link->st_mode) && S_ISLNK(dst_sb_link->st_mode))
    return true;

  if (x->backup_type != no_backups) {
    if (!same_link)
      return !(S_ISLNK(src_sb_link->st_mode) && !S_ISLNK(dst_sb_link->st_mode));
    // One file under two names may be copied: the destination is renamed away first.
    return !same_name(src_name, dst_name);
  }

  if (S_ISLNK(dst_sb_link->st_mode))
    return true;
  // The destination is another hard link of the source; it is replaced by a copy.
  if (same_link && 1 < dst_sb_link->st_nlink && !same_name(src_name, dst_name))
    return true;
  if (!S_ISLNK(src_sb_link->st_mode) && !S_ISLNK(dst_sb_link->st_mode) && !same_link)
    return true;
  return false;
}

// Writes "SRC -> DST", with " (backup: NAME)" when BACKUP_DST_NAME is not null, and a
// newline to standard output.
static void emit_verbose(char const *src, char const *dst, char const *backup_dst_name) {
  printf("%s -> %s", quote_n(0, src), quote_n(1, dst));
  if (backup_dst_name)
    printf(_(" (backup: %s)"), quote(backup_dst_name));
  putchar('\n');
}

// Whether the existing destination of P (DST_SB, from lstat) may be replaced by a copy of
// its source; names P->backup when one is to be made. False after reporting why.
static bool destination_replaceable(struct pending_file *p, struct cp_options const *x,
                                    struct stat const *dst_sb) {
  char const *const src_name = p->src_name;
  char const *const dst_name = p->dst_name;
  struct stat const &src_sb = p->src_sb;
  p->have_dst_lstat = true;
  if (!same_file_ok(src_name, &src_sb, dst_name, dst_sb, x)) {
    error(0, 0, _("%s and %s are the same file"), quote_n(0, src_name), quote_n(1, dst_name));
    return false;
  }
  if (!S_ISDIR(dst_sb->st_mode) && x->backup_type != numbered_backups &&
      seen_file(x->dest_info, dst_name, dst_sb)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, dst_name),
          quote_n(1, src_name));
    return false;
  }
  if (S_ISDIR(dst_sb->st_mode)) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"), quote(dst_name));
    return false;
  }
  if (x->backup_type != no_backups) {
    p->backup = backup_file_name_at(x->backup_catalog, AT_FDCWD, dst_name, x->backup_type,
                                    &p->backup_numbered);
    // Compared as directory entries: "./a~" names the same file as "a~".
    if (same_name(p->backup, src_name)) {
      error(0, 0, _("backing up %s would destroy source;  %s not copied"), quote_n(0, dst_name),
            quote_n(1, src_name));
      return false;
    }
  }
  if (x->dest_info != nullptr && x->backup_type == no_backups && S_ISLNK(dst_sb->st_mode) &&
      seen_file(x->dest_info, dst_name, dst_sb)) {
    error(0, 0, _("will not copy %s through just-created symlink %s"), quote_n(0, src_name),
          quote_n(1, dst_name));
    return false;
  }
  return true;
}

// Looks at the destination of P: true when it is absent, or present and may be replaced
// (P->have_dst_lstat is then set); false after reporting why not. P is checked from then on.
static bool check_destination(struct pending_file *p, struct cp_options const *x) {
  p->dst_unchecked = false;
  struct stat dst_sb;
  if (lstat(p->dst_name, &dst_sb) == 0)
    return destination_replaceable(p, x, &dst_sb);
  if (errno == ENOENT)
    return true;
  error(0, errno, _("cannot stat %s"), quote(p->dst_name));
  return false;
}

bool copy_prepare(char const *src_name, char const *dst_name, struct cp_options const *x,
                  struct pending_file *p) {
  valid_options(x);
  p->src_name = src_name;
  p->dst_name = dst_name;

  // The source is examined once, by opening it and asking the descriptor. A name that
  // cannot be opened is looked at by stat only to find the right message; a refusal to
  // read it waits for its turn after the checks of the destination.
  int source_desc = open_safer(src_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int open_errno = 0;
  struct stat &src_sb = p->src_sb;
  if (source_desc < 0) {
    open_errno = errno;
    if (stat(src_name, &src_sb) != 0) {
      error(0, errno, _("cannot stat %s"), quote(src_name));
      return false;
    }
  } else if (fstat(source_desc, &src_sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(src_name));
    close(source_desc);
    return false;
  }
  std::unique_ptr<int, FdCloser> source_guard(source_desc < 0 ? nullptr : &source_desc);
  if (S_ISDIR(src_sb.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote(src_name));
    return false;
  }
  size_t const len = strlen(dst_name);
  bool const dst_is_dir_name = len != 0 && dst_name[len - 1] == '/';
  // A run whose destinations turn out absent stops looking at each first: the link of the
  // new file then tells whether the name is taken, and a taken name gets its checks then,
  // before anything is replaced.
  if (new_names_expected && source_desc >= 0 && S_ISREG(src_sb.st_mode) &&
      x->backup_type == no_backups && !x->name_while_pending && !dst_is_dir_name) {
    p->dst_unchecked = true;
  } else {
    if (!check_destination(p, x))
      return false;
    new_names_expected = !p->have_dst_lstat;
  }

  if (open_errno != 0) {
    error(0, open_errno, _("cannot open %s for reading"), quote(src_name));
    return false;
  }
  struct stat const src_open_sb = src_sb;
  if (!S_ISREG(src_sb.st_mode) && !await_data(source_desc, src_name, src_sb.st_mode))
    return false;
  source_guard.release();

  if (dst_is_dir_name) {
    error(0, ENOTDIR, _("cannot create regular file %s"), quote(dst_name));
    close(source_desc);
    return false;
  }

  // A name is needed only to replace a file, or for a program to work on the file; a FIFO
  // or a device cannot be read again should the unnamed file fail to be linked in.
  bool const unnamed = !p->have_dst_lstat && !x->name_while_pending && S_ISREG(src_sb.st_mode);
  if (!copy_reg(p, x, unnamed, source_desc, &src_open_sb)) {
    copy_discard(p);
    return false;
  }
  return true;
}

// Puts P's new file under its destination name and makes P no longer pending. Returns
// false after reporting why.
static bool put_in_place(struct pending_file *p) {
  if (rename(p->tmp_name, p->dst_name) != 0) {
    error(0, errno, _("cannot create regular file %s"), quote(p->dst_name));
    return false;
  }
  disarm_pending();
  free(p->tmp_name);
  p->tmp_name = nullptr;
  return true;
}

// Replaces P->backup with the next free numbered name, or gives up after many tries.
static bool next_backup_name(struct pending_file *p, struct cp_options const *x, int *tries) {
  if (!p->backup_numbered || BACKUP_NAME_TRIES <= ++*tries)
    return false;
  backup_taken(x->backup_catalog, AT_FDCWD, p->backup);
  free(p->backup);
  p->backup = backup_file_name_at(x->backup_catalog, AT_FDCWD, p->dst_name, x->backup_type,
                                  &p->backup_numbered);
  return true;
}

// Without hard links the old file must leave its name before the new one takes it, so the
// name is absent between the two renames.
static bool rename_with_backup(struct pending_file *p, struct cp_options const *x,
                               bool *backed_up) {
  char const *dst = p->dst_name;
  for (int tries = 0;;) {
    int r = p->backup_numbered ? rename_noreplace(dst, p->backup) : rename(dst, p->backup);
    if (r == 0)
      break;
    if (errno == EEXIST && next_backup_name(p, x, &tries))
      continue;
    if (errno == ENOENT)
      return put_in_place(p);
    error(0, errno, _("cannot backup %s"), quote(dst));
    return false;
  }
  if (put_in_place(p)) {
    *backed_up = true;
    return true;
  }
  if (rename(p->backup, dst) != 0)
    error(0, errno, _("cannot un-backup %s"), quote(dst));
  return false;
}

// A simple backup replaces an older one. The new file and the old destination swap names,
// then the old file goes from the hidden name over the backup, so neither the destination
// nor the backup name is ever absent.
static bool exchange_with_backup(struct pending_file *p, struct cp_options const *x,
                                 bool *backed_up) {
  char const *dst = p->dst_name;
  // From the swap on, the hidden name holds the old file: a signal must not remove it.
  disarm_pending();
  if (renameat2(AT_FDCWD, p->tmp_name, AT_FDCWD, dst, RENAME_EXCHANGE) != 0) {
    int const saved_errno = errno;
    arm_pending(p->tmp_name);
    if (saved_errno == EINVAL || saved_errno == ENOSYS)
      return rename_with_backup(p, x, backed_up);
    if (saved_errno == ENOENT)
      return put_in_place(p);
    error(0, saved_errno, _("cannot backup %s"), quote(dst));
    return false;
  }
  if (rename(p->tmp_name, p->backup) != 0) {
    int const saved_errno = errno;
    if (renameat2(AT_FDCWD, p->tmp_name, AT_FDCWD, dst, RENAME_EXCHANGE) == 0) {
      arm_pending(p->tmp_name);
    } else {
      // The new file stays in place and the old one under the hidden name; it is not
      // removed, being the only copy of the old data.
      free(p->tmp_name);
      p->tmp_name = nullptr;
    }
    error(0, saved_errno, _("cannot backup %s"), quote(dst));
    return false;
  }
  free(p->tmp_name);
  p->tmp_name = nullptr;
  *backed_up = true;
  return true;
}

// Keeps the old destination under P->backup and puts the new file in its place. Where the
// file system makes hard links the destination name is never absent: the backup is a new
// link to the old file, made only now that the new one is complete.
static bool place_with_backup(struct pending_file *p, struct cp_options const *x, bool *backed_up) {
  char const *dst = p->dst_name;
  for (int tries = 0;;) {
    if (link(dst, p->backup) == 0) {
      if (put_in_place(p)) {
        *backed_up = true;
        return true;
      }
      unlink(p->backup);
      return false;
    }
    int const err = errno;
    if (err == ENOENT) {
      // The kernel refuses a new link to a file that has just lost its last name, which
      // happens when another run replaces the destination at this moment: the file now
      // under the name is kept instead. Only a name that is gone has nothing to keep.
      struct stat st;
      if (lstat(dst, &st) == 0 && ++tries < BACKUP_NAME_TRIES)
        continue;
      return put_in_place(p);
    }
    if (err == EEXIST) {
      if (!p->backup_numbered)
        return exchange_with_backup(p, x, backed_up);
      if (next_backup_name(p, x, &tries))
        continue;
    }
    if (no_hard_links(err))
      return rename_with_backup(p, x, backed_up);
    error(0, err, _("cannot backup %s"), quote(dst));
    return false;
  }
}

bool close_pending(struct pending_file *p) {
  int const fd = p->fd;
  p->fd = -1;
  if (close(fd) != 0) {
    error(0, errno, _("failed to close %s"), quote(p->dst_name));
    return false;
  }
  return true;
}

// Removes NAME if it is still the file SB describes.
static void unlink_if_same(char const *name, struct stat const *sb) {
  struct stat st;
  if (lstat(name, &st) == 0 && same_inode(st, *sb))
    unlink(name);
}

// Gives P's unnamed file the destination name and closes it. A file that has appeared
// under the name since the checks is replaced, as a rename would replace it: the new file
// takes a hidden name first. Returns false after reporting why, or with P->retry_named set
// and nothing reported.
static bool place_unnamed(struct pending_file *p, struct cp_options const *x) {
  Linked r = link_unnamed(p->fd, p->dst_name);
  bool taken = r == Linked::FAILED && errno == EEXIST;
  if (taken && p->dst_unchecked) {
    // Taken for absent, it is there: it gets the checks it skipped, before it is replaced.
    new_names_expected = false;
    if (!check_destination(p, x))
      return false;
    if (!p->have_dst_lstat) {
      // Gone again meanwhile.
      r = link_unnamed(p->fd, p->dst_name);
      taken = r == Linked::FAILED && errno == EEXIST;
    }
  }
  if (r == Linked::YES) {
    if (close_pending(p))
      return true;
    // Complete, but a failure was reported for it: the name is left as it was, absent.
    unlink_if_same(p->dst_name, &p->sb);
    return false;
  }
  if (taken && take_hidden_name(p, [p, &r](char const *name) {
        r = link_unnamed(p->fd, name);
        return r == Linked::YES;
      }))
    return close_pending(p) && put_in_place(p);
  if (r == Linked::REFUSED) {
    p->retry_named = true;
    return false;
  }
  error(0, errno, _("cannot create regular file %s"), quote(p->dst_name));
  return false;
}

bool copy_commit(struct pending_file *p, struct cp_options const *x) {
  bool backed_up = false;
  bool placed;
  if (p->unnamed())
    placed = place_unnamed(p, x);
  else if (!close_pending(p))
    placed = false;
  else
    placed = p->backup != nullptr ? place_with_backup(p, x, &backed_up) : put_in_place(p);
  if (!placed) {
    copy_discard(p);
    return false;
  }

  if (backed_up && p->backup_numbered)
    backup_taken(x->backup_catalog, AT_FDCWD, p->backup);
  record_file(x->dest_info, p->dst_name, &p->sb);
  if (x->verbose) {
    if (p->have_dst_lstat && x->backup_type == no_backups)
      printf(_("removed %s\n"), quote(p->dst_name));
    emit_verbose(p->src_name, p->dst_name, backed_up ? p->backup : nullptr);
  }
  return true;
}
