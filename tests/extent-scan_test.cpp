// The extent scanner: the data ranges a file system reports.
#include "extent-scan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "test-support.h"

namespace {

class Extents : public test_support::LayoutTest {
protected:
  Extents() : LayoutTest("/tmp/extent-scan") {}
  void SetUp() override {
    set_program_name("extent-scan_test");
    LayoutTest::SetUp();
  }
};

TEST_F(Extents, scan_reports_each_data_range_then_the_end) {
  // The data sits at offset 0 and at 2 MiB of a 4 MiB file, so a hole separates the two ranges and
  // another follows the last.
  int fd =
      make("f", {"", 4 << 20, {{0, std::string(4096, 'a')}, {2 << 20, std::string(8192, 'b')}}});
  extent_scan scan;
  extent_scan_init(fd, &scan);
  std::vector<std::pair<off_t, uint64_t>> seen;
  // The loop ends on a failed read as well as on a count of zero, so the two flags checked after
  // it tell a finished scan from a broken one.
  while (extent_scan_read(&scan) && scan.ei_count != 0)
    seen.emplace_back(scan.ext_info[0].ext_logical, scan.ext_info[0].ext_length);
  EXPECT_TRUE(scan.hit_final_extent);
  EXPECT_FALSE(scan.initial_scan_failed);
  // A file system may report data at a coarser grain than it was written, never finer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 0);
  EXPECT_GE(seen[0].second, 4096u);
  // Rounding outwards may move this start down and the end up, so the range only has to cover the
  // 8192 bytes at 2 MiB.
  EXPECT_LE(seen[1].first, 2 << 20);
  EXPECT_GE(seen[1].first + static_cast<off_t>(seen[1].second), (2 << 20) + 8192);
  close(fd);
}

TEST_F(Extents, scan_of_a_file_that_is_all_hole_ends_at_once) {
  int fd = make("f", {"", 1 << 20, {}});
  extent_scan scan;
  extent_scan_init(fd, &scan);
  // Finding no data is a success with a count of zero, not a failure.
  EXPECT_TRUE(extent_scan_read(&scan));
  EXPECT_EQ(scan.ei_count, 0u);
  EXPECT_TRUE(scan.hit_final_extent);
  close(fd);
}

TEST_F(Extents, scan_of_what_cannot_seek_fails_as_the_initial_scan) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  extent_scan scan;
  extent_scan_init(fds[0], &scan);
  // Cleared first, so that the ESPIPE checked below must come from the scan of the pipe.
  errno = 0;
  EXPECT_FALSE(extent_scan_read(&scan));
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_TRUE(scan.initial_scan_failed);
  close(fds[0]);
  close(fds[1]);
}

} // namespace
