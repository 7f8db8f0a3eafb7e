// The extent scanner: where a file's data lies. The file system is asked with lseek's
// SEEK_DATA and SEEK_HOLE; one that cannot answer makes the first scan fail, and the caller
// then reads the whole file.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct extent_info {
  off_t ext_logical;
  uint64_t ext_length;
  uint32_t ext_flags;
};

struct extent_scan {
  int fd;
  off_t scan_start;
  uint32_t fm_flags;
  uint32_t ei_count;
  bool initial_scan_failed;
  bool hit_final_extent;
  struct extent_info *ext_info;
  // The batch ext_info points to: one data range at a time, so a scan allocates nothing.
  struct extent_info ext_buf[1];
};

// Prepares SCAN for the file open on SRC_FD, starting at offset 0.
void extent_scan_init(int src_fd, struct extent_scan *scan);

// Finds the next data range at or after scan_start and moves scan_start past it; the
// file offset of fd is left undefined. Returns true with ei_count 1, or with ei_count 0
// and hit_final_extent set when no data follows. Returns false with errno set on failure;
// initial_scan_failed then says that the file system cannot tell its extents at all, and
// the offset of fd is back at 0.
bool extent_scan_read(struct extent_scan *scan);
