#include "extent-scan.h"

#include <cerrno>
#include <unistd.h>

void extent_scan_init(int src_fd, struct extent_scan *scan) {
  scan->fd = src_fd;
  scan->ei_count = 0;
  scan->hit_final_extent = false;
  scan->scan_start = 0;
  scan->initial_scan_failed = false;
  scan->ext_info = scan->ext_buf;
}

bool extent_scan_read(struct extent_scan *scan) {
  bool const initial = scan->scan_start == 0 && !scan->hit_final_extent;
  scan->ei_count = 0;
  if (scan->hit_final_extent)
    return true;
  off_t const data = lseek(scan->fd, scan->scan_start, SEEK_DATA);
  if (data < 0) {
    // ENXIO: nothing but hole from here to the end, which for offset 0 is the whole file.
    if (errno == ENXIO) {
      scan->hit_final_extent = true;
      return true;
    }
    scan->initial_scan_failed = initial;
    return false;
  }
  off_t const hole = lseek(scan->fd, data, SEEK_HOLE);
  if (hole < 0) {
    scan->initial_scan_failed = initial;
    if (initial) {
      // SEEK_DATA moved the offset; whoever reads the file instead expects it at the start.
      int const saved_errno = errno;
      lseek(scan->fd, 0, SEEK_SET);
      errno = saved_errno;
    }
    return false;
  }
  scan->ext_buf[0] = {data, static_cast<uint64_t>(hole - data)};
  scan->ei_count = 1;
  scan->scan_start = hole;
  return true;
}
