#include "extent-scan.h"

#include <cerrno>

// The flag asking the file system to flush delayed allocations before reporting extents.
static constexpr uint32_t EXTENT_SCAN_SYNC_FLAG = 1;

static bool extent_need_sync() {
  return true;
}

void extent_scan_init(int src_fd, struct extent_scan *scan) {
  scan->fd = src_fd;
  scan->ei_count = 0;
  scan->hit_final_extent = false;
  scan->scan_start = 0;
  scan->initial_scan_failed = false;
  scan->ext_info = nullptr;
  scan->fm_flags = extent_need_sync() ? EXTENT_SCAN_SYNC_FLAG : 0;
}

bool extent_scan_read(struct extent_scan *scan) {
  scan->initial_scan_failed = true;
  errno = ENOTSUP;
  return false;
}
