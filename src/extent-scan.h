// The extent scanner: where a file's data lies, one range at a time. The file system is
// asked with lseek's SEEK_DATA and SEEK_HOLE; a file that cannot be asked makes the first
// scan fail, and the caller then reads the whole file.
#pragma once

#include <cstdint>
#include <sys/types.h>

// One range of data: LENGTH bytes from offset LOGICAL.
struct extent_info {
  off_t ext_logical;
  uint64_t ext_length;
};

struct extent_scan {
  int fd;
  off_t scan_start;         // where the next scan looks from
  uint32_t ei_count;        // ranges found by the latest scan: 0 or 1
  bool initial_scan_failed; // the first scan failed: nothing is known of the file's ranges
  bool hit_final_extent;    // no data follows scan_start
  struct extent_info *ext_info;
  // The batch ext_info points to: one data range at a time, so a scan allocates nothing.
  struct extent_info ext_buf[1];
};

// Prepares SCAN for the file open on SRC_FD, starting at offset 0.
void extent_scan_init(int src_fd, struct extent_scan *scan);

// Finds the next data range at or after scan_start and moves scan_start past it, leaving
// the file offset of fd anywhere. Returns true with ei_count 1, or with ei_count 0 and
// hit_final_extent set when no data follows. Returns false with errno set on failure; when
// that is the first scan, initial_scan_failed is set and the offset of fd is back at 0.
[[nodiscard]] bool extent_scan_read(struct extent_scan *scan);
