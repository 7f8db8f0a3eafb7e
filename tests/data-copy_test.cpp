// The data copy: the kernel's copy and its fall-back to read and write, the buffer, the
// copy by data ranges beside the plain block loop.
#include "data-copy.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "seams/kernel-faults.h"
#include "test-support.h"

namespace {

// A scratch directory with a dense source of varied bytes, copied into fresh files.
class KernelCopy : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    set_program_name("data-copy_test");
    ASSERT_TRUE(make_scratch("/tmp/data-copy-kernel"));
    for (int i = 0; data.size() < (3 << 20) + 77; i++)
      data += std::to_string(i) + ',';
    int fd = open((dir + "/src").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  void TearDown() override {
    faults() = {};
    ScratchDirTest::TearDown();
  }
  // Copies src into the new file NAME with the faults in F; true when the copy holds the
  // data.
  bool copy_with(kernel_faults const &f, std::string const &name) {
    faults() = f;
    faults().active = true;
    int src = open((dir + "/src").c_str(), O_RDONLY);
    int dst = open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    struct stat src_sb, dst_sb;
    bool ok = src >= 0 && dst >= 0 && fstat(src, &src_sb) == 0 && fstat(dst, &dst_sb) == 0 &&
              copy_data(src, src_sb, dst, dst_sb, SPARSE_AUTO, "src", name.c_str());
    faults().active = false;
    close(src);
    close(dst);
    int fd = open((dir + "/" + name).c_str(), O_RDONLY);
    std::string got = test_support::read_all(fd);
    close(fd);
    return ok && got == data;
  }
  std::string data;
};

TEST_F(KernelCopy, whatever_the_kernel_leaves_undone_read_and_write_finish) {
  struct {
    char const *what;
    kernel_faults f;
    bool reads; // whether read and write had to take over
  } const cases[] = {
      {"one call copies all", {}, false},
      {"many short calls", {.copy_max = 1 << 20}, false},
      {"refused at once", {.copy_errno = EXDEV}, true},
      {"the first call copies nothing", {.first_copy_empty = true}, true},
      {"failing after some progress",
       {.copy_errno = EIO, .fail_from = 2, .copy_max = 1 << 20},
       true},
      // A short read before the file's size is reached is not its end.
      {"refused, and reads that answer short", {.copy_errno = ENOSYS, .read_max = 100000}, true},
  };
  int n = 0;
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(copy_with(c.f, "dst" + std::to_string(n++)));
    EXPECT_GE(faults().copy_calls, 1);
    EXPECT_EQ(faults().largest_read != 0, c.reads);
  }
}

TEST_F(KernelCopy, buffer_stays_bounded_when_block_sizes_have_a_huge_common_multiple) {
  // The least common multiple of these two is about 16 GB.
  kernel_faults f{.src_blksize = 1000000, .dst_blksize = 1048576, .copy_errno = ENOSYS};
  EXPECT_TRUE(copy_with(f, "dst"));
  EXPECT_GT(faults().largest_read, 0u);
  EXPECT_LE(faults().largest_read, 8u << 20);
}

// A word-aligned buffer with room for the sentinel's word after N bytes.
struct Block {
  explicit Block(size_t n) : size(n) {
    raw = static_cast<char *>(aligned_alloc(sizeof(uintptr_t), (n / 8 + 2) * 8));
    memset(raw, 0, (n / 8 + 2) * 8);
    raw[n] = 1;
  }
  ~Block() { free(raw); }
  char *raw;
  size_t size;
};

TEST(BufferLcm, suits_both_block_sizes_within_the_limit) {
  struct {
    size_t a, b, max, expected;
  } const cases[] = {
      {0, 0, SIZE_MAX, 8192},
      {0, 4096, SIZE_MAX, 4096},
      {65536, 0, SIZE_MAX, 65536},
      {65536, 65536, SIZE_MAX, 65536},
      {65536, 131072, SIZE_MAX, 131072},
      {4096, 6144, SIZE_MAX, 12288},
      // Too large a multiple falls back to the first size, then to the limit.
      {65536, 65537, 1 << 20, 65536},
      {65536, 65537, 1000, 1000},
      {0, 4096, 1000, 1000},
      // An overflowing product is caught by the division check.
      {SIZE_MAX / 2, SIZE_MAX / 3, SIZE_MAX, SIZE_MAX / 2},
  };
  for (auto const &c : cases)
    EXPECT_EQ(buffer_lcm(c.a, c.b, c.max), c.expected) << c.a << " " << c.b << " " << c.max;
}

TEST(IsNul, finds_any_non_zero_byte_up_to_the_sentinel) {
  for (size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 4096}) {
    Block b(n);
    EXPECT_TRUE(is_nul(b.raw, n)) << n;
    for (size_t i = 0; i < n; i += (n < 70 ? 1 : 97)) {
      b.raw[i] = static_cast<char>(0x80);
      EXPECT_FALSE(is_nul(b.raw, n)) << n << " at " << i;
      b.raw[i] = 0;
    }
  }
}

TEST(IoBlksize, never_below_64_kib) {
  struct {
    blksize_t blksize;
    size_t expected;
  } const cases[] = {
      {4096, 65536},    {0, 65536},     {-1, 65536},
      {131072, 131072}, {65536, 65536}, {static_cast<blksize_t>(SIZE_MAX / 8 + 2), 65536},
  };
  for (auto const &c : cases) {
    struct stat sb = {};
    sb.st_blksize = c.blksize;
    EXPECT_EQ(io_blksize(sb), c.expected) << c.blksize;
  }
}

TEST(IsProbablySparse, fewer_blocks_than_the_size_needs) {
  struct stat sb = {};
  sb.st_mode = S_IFREG | 0644;
  sb.st_size = 1 << 20;
  sb.st_blocks = (1 << 20) / 512;
  EXPECT_FALSE(is_probably_sparse(sb));
  sb.st_blocks -= 1;
  EXPECT_TRUE(is_probably_sparse(sb));
  sb.st_mode = S_IFIFO | 0644;
  EXPECT_FALSE(is_probably_sparse(sb));
}

// The block size of the copies by data ranges.
constexpr size_t BLOCK = 64 * 1024;

// Copies by data ranges beside the plain block loop, on files laid out in a scratch
// directory.
class ExtentCopy : public test_support::LayoutTest {
protected:
  ExtentCopy() : LayoutTest("/tmp/data-copy-ranges") {}
  void SetUp() override {
    set_program_name("data-copy_test");
    LayoutTest::SetUp();
  }
};

// Room for the sentinel word behind a block, aligned as the engine aligns it.
struct Buffer {
  Buffer() : data(static_cast<char *>(aligned_alloc(4096, BLOCK + 4096))) {}
  ~Buffer() { free(data); }
  char *data;
};

// The copy by extents must leave exactly what the plain loop over the whole file leaves:
// the same bytes, the same length and the same allocated blocks.
TEST_F(ExtentCopy, leaves_what_the_plain_loop_leaves) {
  std::string const zeros(3 * BLOCK, '\0');
  test_support::Layout const layouts[] = {
      {"data at the start and a trailing hole", 8 << 20, {{0, "head"}}},
      {"data off the block grain", 8 << 20, {{70000, "abc"}, {BLOCK - 2, "across"}}},
      {"data at the very end", 8 << 20, {{(8 << 20) - 3, "end"}}},
      {"length not a multiple of the block", 5 * BLOCK + 1234, {{3 * BLOCK + 5, "x"}}},
      {"written zero blocks inside data", 16 << 20, {{40 * BLOCK, zeros}, {43 * BLOCK, "z"}}},
      {"all hole", 3 << 20, {}},
      {"three data ranges far apart",
       64 << 20,
       {{1 << 20, std::string(64 * 1024, 'd')},
        {20 << 20, std::string(64 * 1024, 'e')},
        {60 << 20, std::string(64 * 1024, 'f')}}},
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

    blocks_copied const r =
        copy_blocks(src, plain, buf.data, BLOCK, true, 0, UINTMAX_MAX, "src", "plain");
    ASSERT_TRUE(r.ok);
    if (r.ends_in_hole) {
      ASSERT_EQ(ftruncate(plain, r.n_read), 0);
    }

    ASSERT_EQ(lseek(src, 0, SEEK_SET), 0);
    EXPECT_EQ(copy_ranges(src, by_extents, buf.data, BLOCK, l.size, SPARSE_AUTO, "src", "extents"),
              ranges_result::DONE);

    ASSERT_EQ(fsync(plain), 0);
    ASSERT_EQ(fsync(by_extents), 0);
    struct stat p, e;
    ASSERT_EQ(fstat(plain, &p), 0);
    ASSERT_EQ(fstat(by_extents, &e), 0);
    EXPECT_EQ(e.st_size, l.size);
    EXPECT_EQ(e.st_blocks, p.st_blocks);
    EXPECT_TRUE(test_support::contents(by_extents) == test_support::contents(src));
    close(src);
    close(plain);
    close(by_extents);
  }
}

TEST_F(ExtentCopy, falls_back_untouched_where_extents_are_unknown_or_holes_are_unwanted) {
  Buffer buf;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int dst = create("dst");
  // A pipe cannot be scanned; nothing is reported, nothing written.
  std::string err = test_support::capture_stderr([&] {
    EXPECT_EQ(copy_ranges(fds[0], dst, buf.data, BLOCK, 0, SPARSE_AUTO, "pipe", "dst"),
              ranges_result::READ_WHOLE);
  });
  EXPECT_EQ(err, "");
  close(fds[0]);
  close(fds[1]);

  // Without holes, skipping a hole would make one: the plain loop must write its zeros.
  int src = make("src", {"", 1 << 20, {{0, "x"}}});
  ASSERT_EQ(lseek(src, 100, SEEK_SET), 100);
  EXPECT_EQ(copy_ranges(src, dst, buf.data, BLOCK, 1 << 20, SPARSE_NEVER, "src", "dst"),
            ranges_result::READ_WHOLE);
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 100);
  struct stat st;
  ASSERT_EQ(fstat(dst, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(src);
  close(dst);
}

} // namespace
