// The extent scanner, and the copy by extents measured against the plain block loop.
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

#include "copy-internal.h"
#include "diagnostics.h"
#include "test-support.h"

namespace {

constexpr off_t KiB = 1024;
constexpr size_t BLOCK = 64 * 1024;

// A scratch file of SIZE bytes with the given (offset, bytes) written into it; the rest is
// hole where the file system keeps holes.
struct Layout {
  char const *what;
  off_t size;
  std::vector<std::pair<off_t, std::string>> writes;
};

class Extents : public ::testing::Test {
protected:
  void SetUp() override {
    set_program_name("extent-scan_test");
    dir = test_support::make_scratch_dir("/tmp/extent-scan");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { EXPECT_TRUE(test_support::remove_tree(dir)); }

  int make(std::string const &name, Layout const &l) {
    int fd = open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, l.size), 0);
    for (auto const &[at, data] : l.writes)
      EXPECT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(fsync(fd), 0);
    return fd;
  }
  int create(std::string const &name) {
    return open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  std::string dir;
};

// Room for the sentinel word behind BLOCK bytes, aligned as the engine aligns it.
struct Buffer {
  Buffer() : data(static_cast<char *>(aligned_alloc(4096, BLOCK + 4096))) {}
  ~Buffer() { free(data); }
  char *data;
};

std::string contents(int fd) {
  struct stat st;
  fstat(fd, &st);
  std::string s(st.st_size, '\0');
  EXPECT_EQ(pread(fd, s.data(), s.size(), 0), st.st_size);
  return s;
}

TEST_F(Extents, scan_reports_each_data_range_then_the_end) {
  int fd =
      make("f", {"", 4 << 20, {{0, std::string(4096, 'a')}, {2 << 20, std::string(8192, 'b')}}});
  extent_scan scan;
  extent_scan_init(fd, &scan);
  EXPECT_EQ(scan.fm_flags, 1u);
  std::vector<std::pair<off_t, uint64_t>> seen;
  while (extent_scan_read(&scan) && scan.ei_count != 0)
    seen.emplace_back(scan.ext_info[0].ext_logical, scan.ext_info[0].ext_length);
  EXPECT_TRUE(scan.hit_final_extent);
  EXPECT_FALSE(scan.initial_scan_failed);
  // A file system may report data at a coarser grain than it was written, never finer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 0);
  EXPECT_GE(seen[0].second, 4096u);
  EXPECT_LE(seen[1].first, 2 << 20);
  EXPECT_GE(seen[1].first + static_cast<off_t>(seen[1].second), (2 << 20) + 8192);
  close(fd);
}

TEST_F(Extents, scan_of_a_file_that_is_all_hole_ends_at_once) {
  int fd = make("f", {"", 1 << 20, {}});
  extent_scan scan;
  extent_scan_init(fd, &scan);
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
  errno = 0;
  EXPECT_FALSE(extent_scan_read(&scan));
  EXPECT_EQ(errno, ESPIPE);
  EXPECT_TRUE(scan.initial_scan_failed);
  close(fds[0]);
  close(fds[1]);
}

// The copy by extents must leave exactly what the plain loop over the whole file leaves:
// the same bytes, the same length and the same allocated blocks.
TEST_F(Extents, copy_by_extents_equals_the_plain_loop) {
  std::string const zeros(3 * BLOCK, '\0');
  Layout const layouts[] = {
      {"data at the start and a trailing hole", 8 << 20, {{0, "head"}}},
      {"data off the block grain", 8 << 20, {{70000, "abc"}, {BLOCK - 2, "across"}}},
      {"data at the very end", 8 << 20, {{(8 << 20) - 3, "end"}}},
      {"length not a multiple of the block", 5 * BLOCK + 1234, {{3 * BLOCK + 5, "x"}}},
      {"written zero blocks inside data", 16 << 20, {{40 * BLOCK, zeros}, {43 * BLOCK, "z"}}},
      {"all hole", 3 << 20, {}},
      {"three data ranges far apart",
       64 << 20,
       {{1 << 20, std::string(64 * KiB, 'd')},
        {20 << 20, std::string(64 * KiB, 'e')},
        {60 << 20, std::string(64 * KiB, 'f')}}},
  };
  Buffer buf;
  int n = 0;
  for (auto const &l : layouts) {
    SCOPED_TRACE(l.what);
    std::string const tag = std::to_string(n++);
    int src = make("src" + tag, l);
    int plain = create("plain" + tag), by_extents = create("extents" + tag);
    ASSERT_GE(plain, 0);
    ASSERT_GE(by_extents, 0);

    off_t n_read;
    bool hole_at_end;
    ASSERT_TRUE(sparse_copy(src, plain, buf.data, BLOCK, true, "src", "plain", UINTMAX_MAX, &n_read,
                            &hole_at_end));
    if (hole_at_end) {
      ASSERT_EQ(ftruncate(plain, n_read), 0);
    }

    ASSERT_EQ(lseek(src, 0, SEEK_SET), 0);
    bool normal_copy_required = true;
    ASSERT_TRUE(extent_copy(src, by_extents, buf.data, BLOCK, l.size, SPARSE_AUTO, "src", "extents",
                            &normal_copy_required));
    EXPECT_FALSE(normal_copy_required);

    ASSERT_EQ(fsync(plain), 0);
    ASSERT_EQ(fsync(by_extents), 0);
    struct stat p, e;
    ASSERT_EQ(fstat(plain, &p), 0);
    ASSERT_EQ(fstat(by_extents, &e), 0);
    EXPECT_EQ(e.st_size, l.size);
    EXPECT_EQ(e.st_blocks, p.st_blocks);
    EXPECT_TRUE(contents(by_extents) == contents(src));
    close(src);
    close(plain);
    close(by_extents);
  }
}

TEST_F(Extents, copy_falls_back_untouched_where_extents_are_unknown_or_holes_are_unwanted) {
  Buffer buf;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int dst = create("dst");
  bool normal_copy_required = false;
  // A pipe cannot be scanned; nothing is reported, nothing written.
  std::string err = test_support::capture_stderr([&] {
    EXPECT_FALSE(extent_copy(fds[0], dst, buf.data, BLOCK, 0, SPARSE_AUTO, "pipe", "dst",
                             &normal_copy_required));
  });
  EXPECT_TRUE(normal_copy_required);
  EXPECT_EQ(err, "");
  close(fds[0]);
  close(fds[1]);

  // Without holes, skipping a hole would make one: the plain loop must write its zeros.
  int src = make("src", {"", 1 << 20, {{0, "x"}}});
  ASSERT_EQ(lseek(src, 100, SEEK_SET), 100);
  normal_copy_required = false;
  EXPECT_FALSE(extent_copy(src, dst, buf.data, BLOCK, 1 << 20, SPARSE_NEVER, "src", "dst",
                           &normal_copy_required));
  EXPECT_TRUE(normal_copy_required);
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 100);
  struct stat st;
  ASSERT_EQ(fstat(dst, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(src);
  close(dst);
}

} // namespace
