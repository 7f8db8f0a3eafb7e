// The extent scanner: how a file's data is laid out. This host offers no way to learn it,
// so every scan fails and the caller falls back to reading the whole file.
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
};

// Prepares SCAN for the file open on SRC_FD.
void extent_scan_init(int src_fd, struct extent_scan *scan);

// Reads the next batch of extents. Here it always fails: sets initial_scan_failed,
// errno ENOTSUP, and returns false.
bool extent_scan_read(struct extent_scan *scan);
