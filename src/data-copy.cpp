#include "data-copy.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "diagnostics.h"
#include "extent-scan.h"
#include "gettext.h"
#include "host.h"
#include "quotearg.h"
#include "reports.h"
#include "safe-io.h"
#include "xalloc.h"

// The least a dense copy reads at a time. Copying 256 MiB by read and write through
// buffers of 64 KiB to 4 MiB, on ext4 and tmpfs, 64 KiB took 12-20 % longer than the best
// (1 MiB) and 512 KiB came within 3 % of it; 2 and 4 MiB were slower again, and every
// step up costs memory.
static constexpr size_t DENSE_IO_SIZE = 512 * 1024;

// No copy buffer is larger, whatever block sizes the two files report: the least common
// multiple of two odd sizes can reach gigabytes.
static constexpr size_t IO_BUFFER_MAX = 8 * 1024 * 1024;

namespace {

// "cannot lseek NAME": an offset of the file NAME could not be moved or found.
void report_cannot_lseek(int err, char const *name) {
  error(0, err, _("cannot lseek %s"), quote(name));
}

// "failed to extend NAME": the copy NAME could not be given the length of its source.
void report_cannot_extend(int err, char const *name) {
  error(0, err, _("failed to extend %s"), quote(name));
}

// Moves FD's offset to OFFSET; reports a failure against NAME.
bool seek_to(int fd, off_t offset, char const *name) {
  if (lseek(fd, offset, SEEK_SET) < 0) {
    report_cannot_lseek(errno, name);
    return false;
  }
  return true;
}

// The largest count one kernel copy is asked for; the kernel caps a call lower anyway.
constexpr size_t KERNEL_COPY_MAX = size_t{1} << 30;

// Results of kernel_copy.
enum class kernel_copy_result { DONE, FALL_BACK, FAILED };

// Lets the kernel copy the regular file SRC_FD (SRC_SIZE bytes) into the empty regular file
// DEST_FD. FALL_BACK leaves both offsets where the copy stopped, for read and write to go
// on from there; this happens when the kernel cannot copy between the two files, when the
// source has holes a kernel copy could carry over, and on any failure after some progress,
// which read and write then meet again and report. FAILED has been reported.
kernel_copy_result kernel_copy(int src_fd, int dest_fd, off_t src_size, char const *src_name,
                               char const *dst_name) {
  off_t const first_hole = lseek(src_fd, 0, SEEK_HOLE);
  if (first_hole < 0)
    return kernel_copy_result::FALL_BACK;
  if (first_hole < src_size)
    return seek_to(src_fd, 0, src_name) ? kernel_copy_result::FALL_BACK
                                        : kernel_copy_result::FAILED;

  off_t in = 0, out = 0;
  for (;;) {
    size_t want = (in < src_size ? static_cast<size_t>(src_size - in) : 0) + 1;
    if (KERNEL_COPY_MAX < want)
      want = KERNEL_COPY_MAX;
    ssize_t n = copy_range(src_fd, &in, dest_fd, &out, want);
    if (n < 0 && errno == EINTR)
      continue;
    // A first call that copies nothing of a non-empty file means the kernel cannot read it
    // this way (some file systems report sizes they cannot serve).
    if (n < 0 || (n == 0 && in == 0))
      break;
    if (n == 0 || (src_size <= in && static_cast<size_t>(n) < want))
      return kernel_copy_result::DONE;
  }
  if (!seek_to(src_fd, in, src_name) || (out != 0 && !seek_to(dest_fd, out, dst_name)))
    return kernel_copy_result::FAILED;
  return kernel_copy_result::FALL_BACK;
}

} // namespace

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

bool is_probably_sparse(struct stat const &sb) {
  return S_ISREG(sb.st_mode) && sb.st_blocks < sb.st_size / 512;
}

blocks_copied copy_blocks(int src_fd, int dst_fd, char *buf, size_t buf_size, bool make_holes,
                          uintmax_t end, uintmax_t max_n_read, char const *src_name,
                          char const *dst_name) {
  blocks_copied r = {false, 0, false};
  while (max_n_read != 0) {
    size_t want = max_n_read < buf_size ? static_cast<size_t>(max_n_read) : buf_size;
    ssize_t n_read = read(src_fd, buf, want);
    if (n_read < 0) {
      if (errno == EINTR)
        continue;
      report_error_reading(errno, src_name);
      return r;
    }
    if (n_read == 0)
      break;
    max_n_read -= n_read;
    r.n_read += n_read;

    bool make_hole = false;
    if (make_holes) {
      buf[n_read] = 1;
      make_hole = is_nul(buf, n_read);
    }
    if (make_hole) {
      if (lseek(dst_fd, n_read, SEEK_CUR) < 0) {
        report_cannot_lseek(errno, dst_name);
        return r;
      }
    } else if (full_write(dst_fd, buf, n_read) != static_cast<size_t>(n_read)) {
      error(0, errno, _("error writing %s"), quote(dst_name));
      return r;
    }
    r.ends_in_hole = make_hole;
    if (end != 0 && end <= static_cast<uintmax_t>(r.n_read) && static_cast<size_t>(n_read) < want)
      break;
  }
  r.ok = true;
  return r;
}

ranges_result copy_ranges(int src_fd, int dst_fd, char *buf, size_t buf_size, off_t src_size,
                          enum Sparse_type sparse_mode, char const *src_name,
                          char const *dst_name) {
  // Skipping a hole is making one: only the plain loop writes the zeros of a hole.
  if (sparse_mode == SPARSE_NEVER)
    return ranges_result::READ_WHOLE;

  struct extent_scan scan;
  extent_scan_init(src_fd, &scan);
  off_t const block = static_cast<off_t>(buf_size);
  off_t end_of_data = src_size;
  off_t pos = 0; // where both files' offsets stand after the last range copied
  bool ends_in_hole = false;
  for (;;) {
    if (!extent_scan_read(&scan)) {
      if (scan.initial_scan_failed)
        return ranges_result::READ_WHOLE;
      report_cannot_lseek(errno, src_name);
      return ranges_result::FAILED;
    }
    if (scan.ei_count == 0)
      break;
    // The range is widened to whole blocks as the plain loop reads them, so that the same
    // all-zero blocks become holes and the copy's allocation is the one it always was.
    extent_info const &ext = scan.ext_info[0];
    off_t start = ext.ext_logical - ext.ext_logical % block;
    if (src_size <= start)
      break;
    off_t const data_end = ext.ext_logical + static_cast<off_t>(ext.ext_length);
    off_t end = data_end % block == 0 ? data_end : data_end - data_end % block + block;
    if (src_size < end || end < data_end)
      end = src_size;
    if (start < pos)
      start = pos;
    if (end <= start)
      continue;

    if (!seek_to(src_fd, start, src_name) || (start != pos && !seek_to(dst_fd, start, dst_name)))
      return ranges_result::FAILED;
    blocks_copied const r = copy_blocks(src_fd, dst_fd, buf, buf_size, true, 0,
                                        static_cast<uintmax_t>(end - start), src_name, dst_name);
    if (!r.ok)
      return ranges_result::FAILED;
    ends_in_hole = r.ends_in_hole;
    pos = start + r.n_read;
    if (r.n_read < end - start) {
      // The source shrank while being copied: it ends where its data ended.
      end_of_data = pos;
      break;
    }
  }

  // Skipped holes and a final all-zero block moved only the offset; the length follows.
  if ((ends_in_hole || pos < end_of_data) && ftruncate(dst_fd, end_of_data) < 0) {
    report_cannot_extend(errno, dst_name);
    return ranges_result::FAILED;
  }
  return ranges_result::DONE;
}

bool copy_data(int src_fd, struct stat const &src_sb, int dst_fd, struct stat const &dst_sb,
               enum Sparse_type sparse_mode, char const *src_name, char const *dst_name) {
  size_t const page_size = getpagesize();
  size_t const word_size = sizeof(uintptr_t);
  size_t const buf_alignment = buffer_lcm(page_size, word_size, SIZE_MAX);
  size_t const buf_alignment_slop = buf_alignment + word_size - 1;
  size_t buf_size = io_blksize(dst_sb);
  bool const src_reg = S_ISREG(src_sb.st_mode);
  uintmax_t const src_size = static_cast<uintmax_t>(src_sb.st_size);

  bool sparse_src = false;
  bool make_holes = false;
  if (S_ISREG(dst_sb.st_mode)) {
    sparse_src = is_probably_sparse(src_sb);
    if (sparse_mode == SPARSE_ALWAYS)
      make_holes = true;
    else if (sparse_mode == SPARSE_AUTO)
      make_holes = sparse_src;
  }

  if (!make_holes) {
    // A dense copy reads whole multiples of both files' block sizes, at least
    // DENSE_IO_SIZE at a time, and never more than IO_BUFFER_MAX.
    size_t const blcm_max = IO_BUFFER_MAX - buf_alignment_slop;
    size_t const blcm = buffer_lcm(io_blksize(src_sb), buf_size, blcm_max);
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
    fdadvise(src_fd, 0, 0, FADVISE_SEQUENTIAL);

  if (!make_holes && src_reg && S_ISREG(dst_sb.st_mode) && !one_read) {
    switch (kernel_copy(src_fd, dst_fd, src_sb.st_size, src_name, dst_name)) {
    case kernel_copy_result::DONE:
      return true;
    case kernel_copy_result::FAILED:
      return false;
    case kernel_copy_result::FALL_BACK:
      break;
    }
  }

  std::unique_ptr<char, free_deleter> buf_alloc(xcharalloc(buf_size + buf_alignment_slop));
  auto const raw = reinterpret_cast<uintptr_t>(buf_alloc.get());
  char *buf = buf_alloc.get() + (buf_alignment - raw % buf_alignment) % buf_alignment;

  if (sparse_src) {
    switch (copy_ranges(src_fd, dst_fd, buf, buf_size, src_sb.st_size, sparse_mode, src_name,
                        dst_name)) {
    case ranges_result::DONE:
      return true;
    case ranges_result::FAILED:
      return false;
    case ranges_result::READ_WHOLE:
      break;
    }
  }

  blocks_copied const r = copy_blocks(src_fd, dst_fd, buf, buf_size, make_holes,
                                      src_reg ? src_size : 0, UINTMAX_MAX, src_name, dst_name);
  if (!r.ok)
    return false;
  // Seeking over a trailing hole moved only the offset; the length must follow it.
  if (r.ends_in_hole && ftruncate(dst_fd, r.n_read) < 0) {
    report_cannot_extend(errno, dst_name);
    return false;
  }
  return true;
}
