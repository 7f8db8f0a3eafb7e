// The data copy: the bytes of an open source into a new, empty open file, keeping the holes
// of a sparse source. Three ways, chosen per file: the copy of only the data ranges the file
// system reports (SEEK_DATA and SEEK_HOLE, through the extent scanner), the kernel's own copy
// for a dense regular file, and the read and write loop through a buffer sized for both
// files' blocks, which the other two fall back to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// Hole policy of the data copy. SPARSE_UNUSED marks a record nobody has filled in.
enum Sparse_type : int { SPARSE_UNUSED = 0, SPARSE_NEVER = 1, SPARSE_AUTO = 2, SPARSE_ALWAYS = 3 };

// Makes the data of the new, empty open file DST_FD (status DST_SB) that of the open source
// SRC_FD (status SRC_SB): chooses the way and the buffer, keeps holes as SPARSE_MODE says
// and sets the final length. Returns false after reporting a failure against SRC_NAME or
// DST_NAME. Closes neither descriptor.
[[nodiscard]] bool copy_data(int src_fd, struct stat const &src_sb, int dst_fd,
                             struct stat const &dst_sb, enum Sparse_type sparse_mode,
                             char const *src_name, char const *dst_name);

// What copy_blocks did.
struct blocks_copied {
  bool ok;           // false: a failure was reported
  off_t n_read;      // the bytes read
  bool ends_in_hole; // the last block was skipped, not written: the length must follow
};

// The read and write loop: copies at most MAX_N_READ bytes from SRC_FD to DST_FD through
// BUF (BUF_SIZE bytes and room for a sentinel word), seeking over all-zero blocks when
// MAKE_HOLES. When END is not 0, a read that answers short once END bytes have come ends
// the copy (END is a regular source's size: one that answers short there has reached its
// end), saving the read that would only return 0.
[[nodiscard]] blocks_copied copy_blocks(int src_fd, int dst_fd, char *buf, size_t buf_size,
                                        bool make_holes, uintmax_t end, uintmax_t max_n_read,
                                        char const *src_name, char const *dst_name);

// How a copy by data ranges ended.
enum class ranges_result {
  DONE,
  READ_WHOLE, // nothing read or written, the source's offset at 0: read the whole file
  FAILED,     // reported
};

// Copies only the data ranges the file system reports for SRC_FD (from offset 0, the file
// SRC_SIZE long), read in blocks of BUF_SIZE from block boundaries so that all-zero blocks
// become holes as in the plain loop, and sets the destination's length.
[[nodiscard]] ranges_result copy_ranges(int src_fd, int dst_fd, char *buf, size_t buf_size,
                                        off_t src_size, enum Sparse_type sparse_mode,
                                        char const *src_name, char const *dst_name);

// The least common multiple of A and B when it is at most LCM_MAX and does not overflow,
// else A; B alone when A is 0, and 8192 when both are 0. Never more than LCM_MAX.
size_t buffer_lcm(size_t a, size_t b, size_t lcm_max);

// True when the N bytes at BUF are zero. BUF is word-aligned, BUF[N] holds a non-zero
// sentinel, and the word holding the sentinel lies inside the allocation.
bool is_nul(void const *buf, size_t bufsize);

// The I/O size for a file: st_blksize when sane, else 512, but never below 65536.
size_t io_blksize(struct stat const &sb);

// True for a regular file with fewer allocated 512-byte blocks than its size needs.
bool is_probably_sparse(struct stat const &sb);
