// Internals of the copy engine declared for its tests and benchmarks; the program includes
// copy.h alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "copy.h"

// Checks the record's invariants, as every placement does first; a violation aborts naming
// the broken condition.
void valid_options(struct cp_options const *co);

// The least common multiple of A and B when it is at most LCM_MAX and does not overflow,
// else A; B alone when A is 0, and 8192 when both are 0. Never more than LCM_MAX.
size_t buffer_lcm(size_t a, size_t b, size_t lcm_max);

// Copies at most MAX_N_READ bytes from SRC_FD to DEST_FD through BUF (BUF_SIZE bytes and
// room for a sentinel word), seeking over all-zero blocks when MAKE_HOLES. Returns false
// after reporting a failure; *TOTAL_N_READ and *LAST_WRITE_MADE_HOLE tell what it did.
bool sparse_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, bool make_holes,
                 char const *src_name, char const *dst_name, uintmax_t max_n_read,
                 off_t *total_n_read, bool *last_write_made_hole);

// Copies only the data ranges the file system reports for SRC_FD (from offset 0, the file
// SRC_TOTAL_SIZE long), read in blocks of BUF_SIZE from block boundaries so that all-zero
// blocks become holes as in the plain loop, and sets the destination's length. Returns
// false with *REQUIRE_NORMAL_COPY true, nothing read or written and the source's offset at
// 0, when the caller must read the whole file instead; false alone after reporting.
bool extent_copy(int src_fd, int dest_fd, char *buf, size_t buf_size, off_t src_total_size,
                 enum Sparse_type sparse_mode, char const *src_name, char const *dst_name,
                 bool *require_normal_copy);

// True when the N bytes at BUF are zero. BUF is word-aligned, BUF[N] holds a non-zero
// sentinel, and the word holding the sentinel lies inside the allocation.
bool is_nul(void const *buf, size_t bufsize);

// The I/O size for a file: st_blksize when sane, else 512, but never below 65536.
size_t io_blksize(struct stat const &sb);

// True for a regular file with fewer allocated 512-byte blocks than its size needs.
bool is_probably_sparse(struct stat const *sb);
