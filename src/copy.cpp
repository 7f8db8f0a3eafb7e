// The copy engine: one source file to one destination name.

#include "copy.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "backupfile.h"
#include "buffer-lcm.h"
#include "diagnostics.h"
#include "extent-scan.h"
#include "fadvise.h"
#include "file-set.h"
#include "filename.h"
#include "gettext.h"
#include "hash-triple.h"
#include "mode-bits.h"
#include "quotearg.h"
#include "safe-io.h"
#include "set-acl.h"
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

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

// ---- Options and entry ----

void cp_options_default(struct cp_options *x) {
  memset(x, 0, sizeof *x);
  bool const privileged = geteuid() == 0;
  x->chown_privileges = privileged;
  x->owner_privileges = privileged;
}

bool valid_options(struct cp_options const *co) {
  affirm_text(MODULE, co != nullptr, "co != NULL");
  affirm_text(MODULE, static_cast<unsigned>(co->backup_type) <= numbered_backups,
              "VALID_BACKUP_TYPE (co->backup_type)");
  affirm_text(MODULE,
              co->sparse_mode == SPARSE_NEVER || co->sparse_mode == SPARSE_AUTO ||
                  co->sparse_mode == SPARSE_ALWAYS,
              "VALID_SPARSE_MODE (co->sparse_mode)");
  affirm_text(MODULE,
              co->reflink_mode == REFLINK_NEVER || co->reflink_mode == REFLINK_AUTO ||
                  co->reflink_mode == REFLINK_ALWAYS,
              "VALID_REFLINK_MODE (co->reflink_mode)");
  affirm_text(MODULE, !(co->hard_link && co->symbolic_link),
              "!(co->hard_link && co->symbolic_link)");
  affirm_text(MODULE, !(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO),
              "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO)");
  return true;
}

bool copy(char const *src_name, char const *dst_name, bool nonexistent_dst,
          struct cp_options const *options, bool *copy_into_self, bool *rename_succeeded) {
  affirm_text(MODULE, valid_options(options), "valid_options (options)");
  bool first_dir_created_per_command_line_arg = false;
  return copy_internal(src_name, dst_name, nonexistent_dst, 0, nullptr, options, true,
                       &first_dir_created_per_command_line_arg, copy_into_self, rename_succeeded);
}

void dest_info_init(struct cp_options *x) {
  x->dest_info = hash_initialize(DEST_INFO_INITIAL_CAPACITY, nullptr, triple_hash, triple_compare,
                                 triple_free);
}

// ---- Regular file data copy ----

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

// Opens the source for reading and makes sure it is still the file SRC_SB describes.
// Returns the descriptor with its status in *SRC_OPEN_SB, or -1 after reporting why.
static int open_source(char const *src_name, struct stat const *src_sb, struct stat *src_open_sb) {
  int source_desc = open_safer(src_name, O_RDONLY);
  if (source_desc < 0) {
    error(0, errno, _("cannot open %s for reading"), quote(src_name));
    return -1;
  }
  if (fstat(source_desc, src_open_sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(src_name));
    close(source_desc);
    return -1;
  }
  if (src_open_sb->st_ino != src_sb->st_ino || src_open_sb->st_dev != src_sb->st_dev) {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote(src_name));
    close(source_desc);
    return -1;
  }
  return source_desc;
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

// Copies the data of the open source into the new, open destination and gives the
// destination its times and permissions. Closes neither descriptor.
static bool copy_reg_data(int source_desc, int dest_desc, char const *src_name,
                          char const *dst_name, struct cp_options const *x,
                          struct stat const *src_sb, struct stat const *src_open_sb) {
  struct stat sb;
  if (fstat(dest_desc, &sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(dst_name));
    return false;
  }
  if (!copy_data(source_desc, src_open_sb, dest_desc, &sb, src_name, dst_name, x))
    return false;

  if (x->preserve_timestamps) {
    struct timespec const timespec[2] = {src_sb->st_atim, src_sb->st_mtim};
    if (fdutimens(dest_desc, dst_name, timespec) != 0)
      error(0, errno, _("preserving times for %s"), quote(dst_name));
  }

  return set_acl(dst_name, dest_desc, x->mode) == 0;
}

bool copy_reg(char const *src_name, char const *dst_name, struct cp_options const *x,
              mode_t dst_mode, mode_t omitted_permissions, bool *, struct stat const *src_sb,
              int source_desc, struct stat const *src_open_sb) {
  int dest_desc =
      open_safer(dst_name, O_WRONLY | O_CREAT | O_EXCL, dst_mode & ~omitted_permissions);
  int dest_errno = errno;
  if (dest_desc < 0) {
    struct stat dangling_link_sb;
    if (dest_errno == EEXIST && lstat(dst_name, &dangling_link_sb) == 0 &&
        S_ISLNK(dangling_link_sb.st_mode)) {
      error(0, 0, _("not writing through dangling symlink %s"), quote(dst_name));
      close(source_desc);
      return false;
    }
    size_t const len = strlen(dst_name);
    if (dest_errno == EISDIR && len != 0 && dst_name[len - 1] == '/')
      dest_errno = ENOTDIR;
    error(0, dest_errno, _("cannot create regular file %s"), quote(dst_name));
    close(source_desc);
    return false;
  }

  bool ok = copy_reg_data(source_desc, dest_desc, src_name, dst_name, x, src_sb, src_open_sb);

  if (close(dest_desc) < 0) {
    error(0, errno, _("failed to close %s"), quote(dst_name));
    ok = false;
  }
  if (close(source_desc) < 0) {
    error(0, errno, _("failed to close %s"), quote(src_name));
    ok = false;
  }
  return ok;
}

// ---- Copying one file ----

bool same_file_ok(char const *src_name, struct stat const *src_sb, char const *dst_name,
                  struct stat const *dst_sb, struct cp_options const *x, bool *return_now,
                  bool *unlink_src) {
  *return_now = false;
  *unlink_src = false;

  bool const same = src_sb->st_ino == dst_sb->st_ino && src_sb->st_dev == dst_sb->st_dev;
  if (!same)
    return true;

  struct stat tmp_dst_sb, tmp_src_sb;
  if (lstat(dst_name, &tmp_dst_sb) != 0 || lstat(src_name, &tmp_src_sb) != 0)
    return true;
  struct stat const *src_sb_link = &tmp_src_sb;
  struct stat const *dst_sb_link = &tmp_dst_sb;
  bool const same_link =
      src_sb_link->st_ino == dst_sb_link->st_ino && src_sb_link->st_dev == dst_sb_link->st_dev;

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

void emit_verbose(char const *src, char const *dst, char const *backup_dst_name) {
  printf("%s -> %s", quote_n(0, src), quote_n(1, dst));
  if (backup_dst_name)
    printf(_(" (backup: %s)"), quote(backup_dst_name));
  putchar('\n');
}

bool copy_internal(char const *src_name, char const *dst_name, bool new_dst, dev_t,
                   struct dir_list *, struct cp_options const *x, bool, bool *,
                   bool *copy_into_self, bool *) {
  *copy_into_self = false;

  struct stat src_sb;
  if (stat(src_name, &src_sb) != 0) {
    error(0, errno, _("cannot stat %s"), quote(src_name));
    return false;
  }
  if (S_ISDIR(src_sb.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote(src_name));
    return false;
  }

  struct stat dst_sb;
  bool have_dst_lstat = false;
  std::unique_ptr<char, FreeDeleter> dst_backup;

  if (!new_dst) {
    if (lstat(dst_name, &dst_sb) != 0) {
      if (errno != ENOENT) {
        error(0, errno, _("cannot stat %s"), quote(dst_name));
        return false;
      }
      new_dst = true;
    } else {
      have_dst_lstat = true;
      bool return_now, unlink_src;
      if (!same_file_ok(src_name, &src_sb, dst_name, &dst_sb, x, &return_now, &unlink_src)) {
        error(0, 0, _("%s and %s are the same file"), quote_n(0, src_name), quote_n(1, dst_name));
        return false;
      }
      if (!S_ISDIR(dst_sb.st_mode) && x->backup_type != numbered_backups &&
          seen_file(x->dest_info, dst_name, &dst_sb)) {
        error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, dst_name),
              quote_n(1, src_name));
        return false;
      }
      if (S_ISDIR(dst_sb.st_mode)) {
        error(0, 0, _("cannot overwrite directory %s with non-directory"), quote(dst_name));
        return false;
      }
      if (x->backup_type != no_backups) {
        dst_backup.reset(find_backup_file_name(dst_name, x->backup_type));
        if (strcmp(dst_backup.get(), src_name) == 0) {
          error(0, 0, _("backing up %s would destroy source;  %s not copied"), quote_n(0, dst_name),
                quote_n(1, src_name));
          return false;
        }
      }
    }
  }

  // Refuse to write through a link this run made. The check runs before the old
  // destination is touched, so a refusal loses nothing.
  if (x->dest_info != nullptr && x->backup_type == no_backups) {
    struct stat fresh_sb;
    struct stat const *dst_lstat_sb =
        have_dst_lstat ? &dst_sb : (lstat(dst_name, &fresh_sb) == 0 ? &fresh_sb : nullptr);
    if (dst_lstat_sb != nullptr && S_ISLNK(dst_lstat_sb->st_mode) &&
        seen_file(x->dest_info, dst_name, dst_lstat_sb)) {
      error(0, 0, _("will not copy %s through just-created symlink %s"), quote_n(0, src_name),
            quote_n(1, dst_name));
      return false;
    }
  }

  // The source is opened before the old destination is renamed or removed, so a source
  // that cannot be read leaves the destination as it was.
  struct stat src_open_sb;
  int source_desc = open_source(src_name, &src_sb, &src_open_sb);
  if (source_desc < 0)
    return false;

  bool backup_succeeded = false;
  if (have_dst_lstat) {
    if (dst_backup) {
      if (rename(dst_name, dst_backup.get()) == 0) {
        backup_succeeded = true;
      } else if (errno == ENOENT) {
        // The destination vanished meanwhile; there is nothing to put back later.
        dst_backup.reset();
      } else {
        error(0, errno, _("cannot backup %s"), quote(dst_name));
        close(source_desc);
        return false;
      }
    } else {
      if (unlink(dst_name) != 0 && errno != ENOENT) {
        error(0, errno, _("cannot remove %s"), quote(dst_name));
        close(source_desc);
        return false;
      }
      if (x->verbose)
        printf(_("removed %s\n"), quote(dst_name));
    }
    new_dst = true;
  }

  if (x->verbose)
    emit_verbose(src_name, dst_name, backup_succeeded ? dst_backup.get() : nullptr);

  mode_t const dst_mode_bits = (x->set_mode ? x->mode : S_IRUSR | S_IWUSR) & CHMOD_MODE_BITS;
  mode_t const omitted_permissions = 0;

  if (copy_reg(src_name, dst_name, x, dst_mode_bits & S_IRWXUGO, omitted_permissions, &new_dst,
               &src_sb, source_desc, &src_open_sb)) {
    struct stat made_sb;
    if (x->dest_info != nullptr && lstat(dst_name, &made_sb) == 0)
      record_file(x->dest_info, dst_name, &made_sb);
    return true;
  }

  if (dst_backup) {
    if (rename(dst_backup.get(), dst_name) != 0)
      error(0, errno, _("cannot un-backup %s"), quote(dst_name));
    else if (x->verbose)
      printf(_("%s -> %s (unbackup)\n"), quote_n(0, dst_backup.get()), quote_n(1, dst_name));
  }
  return false;
}
