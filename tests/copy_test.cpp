// The copy engine's options record, its placement steps and the parts of its data copy.
#include "copy-internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diagnostics.h"
#include "extent-scan.h"
#include "hash.h"
#include "test-support.h"

namespace {

// What the kernel does for the engine while a test has faults active: block sizes that
// regular files report, a kernel copy that stops, and the largest read asked for.
struct Kernel_faults {
  bool active = false;
  blksize_t src_blksize = 0; // for a file with data; 0 keeps what the file system says
  blksize_t dst_blksize = 0; // for an empty file
  int copy_errno = 0;        // copy_file_range fails with this from call fail_from on
  int fail_from = 1;
  bool first_copy_empty = false; // the first copy_file_range copies nothing
  size_t copy_max = 0;           // the most one copy_file_range copies; 0: no limit
  size_t read_max = 0;           // the most one read returns; 0: no limit
  int copy_calls = 0;
  size_t largest_read = 0;
} faults;

} // namespace

// The engine is linked into this program, so these take its calls; each passes on to the
// kernel what the test leaves alone.
extern "C" int fstat(int fd, struct stat *st) noexcept {
  long r = syscall(SYS_newfstatat, fd, "", st, AT_EMPTY_PATH);
  if (r == 0 && faults.active && S_ISREG(st->st_mode)) {
    blksize_t const b = st->st_size != 0 ? faults.src_blksize : faults.dst_blksize;
    if (b != 0)
      st->st_blksize = b;
  }
  return static_cast<int>(r);
}

extern "C" ssize_t read(int fd, void *buf, size_t n) {
  if (faults.active && faults.largest_read < n)
    faults.largest_read = n;
  if (faults.active && faults.read_max != 0 && faults.read_max < n)
    n = faults.read_max;
  return syscall(SYS_read, fd, buf, n);
}

extern "C" ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                                   unsigned flags) {
  if (faults.active) {
    int const call = ++faults.copy_calls;
    if (faults.copy_errno != 0 && faults.fail_from <= call) {
      errno = faults.copy_errno;
      return -1;
    }
    if (faults.first_copy_empty && call == 1)
      return 0;
    if (faults.copy_max != 0 && faults.copy_max < n)
      n = faults.copy_max;
  }
  return syscall(SYS_copy_file_range, in, in_off, out, out_off, n, flags);
}

namespace {

// The record the program copies with.
cp_options profile() {
  cp_options x;
  cp_option_init(&x);
  return x;
}

// Copies SRC to DST as the program places a file: every check and the copy, then the
// rename into place.
bool copy_to(char const *src, char const *dst, cp_options const *x) {
  pending_file p;
  return copy_prepare(src, dst, x, &p) && copy_commit(&p, x);
}

// A scratch directory with a dense source of varied bytes, copied by the engine in process.
class KernelCopy : public ::testing::Test {
protected:
  void SetUp() override {
    set_program_name("copy_test");
    dir = test_support::make_scratch_dir("/tmp/copy-kernel");
    ASSERT_FALSE(dir.empty());
    for (int i = 0; data.size() < (3 << 20) + 77; i++)
      data += std::to_string(i) + ',';
    int fd = open((dir + "/src").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  void TearDown() override {
    faults = {};
    EXPECT_TRUE(test_support::remove_tree(dir));
  }
  // Copies src to a fresh name with the faults in F; true when the copy holds the data.
  bool copy_with(Kernel_faults const &f, std::string const &name) {
    cp_options x = profile();
    faults = f;
    faults.active = true;
    bool const ok = copy_to((dir + "/src").c_str(), (dir + "/" + name).c_str(), &x);
    faults.active = false;
    int fd = open((dir + "/" + name).c_str(), O_RDONLY);
    std::string got = test_support::read_all(fd);
    close(fd);
    return ok && got == data;
  }
  std::string dir, data;
};

TEST_F(KernelCopy, whatever_the_kernel_leaves_undone_read_and_write_finish) {
  struct {
    char const *what;
    Kernel_faults f;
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
    EXPECT_GE(faults.copy_calls, 1);
    EXPECT_EQ(faults.largest_read != 0, c.reads);
  }
}

TEST_F(KernelCopy, buffer_stays_bounded_when_block_sizes_have_a_huge_common_multiple) {
  // The least common multiple of these two is about 16 GB.
  Kernel_faults f{.src_blksize = 1000000, .dst_blksize = 1048576, .copy_errno = ENOSYS};
  EXPECT_TRUE(copy_with(f, "dst"));
  EXPECT_GT(faults.largest_read, 0u);
  EXPECT_LE(faults.largest_read, 8u << 20);
}

TEST(CopyOptions, profile_is_the_whole_record_and_valid) {
  cp_options x;
  memset(&x, 0xff, sizeof x);
  cp_option_init(&x);
  EXPECT_EQ(x.backup_type, no_backups);
  EXPECT_EQ(x.sparse_mode, SPARSE_AUTO);
  EXPECT_EQ(x.mode, 0600u);
  EXPECT_FALSE(x.preserve_timestamps);
  EXPECT_FALSE(x.verbose);
  EXPECT_EQ(x.dest_info, nullptr);
  valid_options(&x); // aborts the test when the profile breaks an invariant
}

TEST(CopyOptions, copies_leave_the_record_as_it_was_and_record_each_destination) {
  set_program_name("copy_test");
  std::string const dir = test_support::make_scratch_dir("copy-record");
  std::string const src = dir + "/src";
  close(open(src.c_str(), O_WRONLY | O_CREAT, 0644));
  cp_options x = profile();
  dest_info_init(&x);
  ASSERT_NE(x.dest_info, nullptr);
  cp_options before;
  memcpy(&before, &x, sizeof x);
  for (char const *name : {"/a", "/b", "/c"})
    EXPECT_TRUE(copy_to(src.c_str(), (dir + name).c_str(), &x));
  EXPECT_EQ(memcmp(&before, &x, sizeof x), 0);
  EXPECT_EQ(hash_get_n_entries(x.dest_info), 3u);
  // A second copy onto a destination made in this run is refused and recorded nothing.
  std::string err = test_support::capture_stderr(
      [&] { EXPECT_FALSE(copy_to(src.c_str(), (dir + "/a").c_str(), &x)); });
  EXPECT_NE(err.find("will not overwrite just-created"), std::string::npos) << err;
  EXPECT_EQ(hash_get_n_entries(x.dest_info), 3u);
  hash_free(x.dest_info);
  EXPECT_TRUE(test_support::remove_tree(dir));
}

// The names in the directory DIR other than "." and "..", sorted.
std::vector<std::string> entries_of(std::string const &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent const *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Makes NAME hold the three bytes of TEXT.
void write_three(std::string const &name, char const *text) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(fd, text, 3), 3);
  close(fd);
}

TEST(PendingFile, is_hidden_beside_the_destination_until_committed) {
  set_program_name("copy_test");
  std::string const dir = test_support::make_scratch_dir("/tmp/copy-pending");
  std::string const src = dir + "/src", dst = dir + "/dst";
  write_three(src, "new");
  write_three(dst, "old");
  cp_options x = profile();

  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &p));
    ASSERT_NE(p.tmp_name, nullptr);
    ASSERT_GE(p.fd, 0);
    // A dot and unpredictable characters, in the destination's directory.
    std::string const tmp = p.tmp_name;
    EXPECT_EQ(tmp.compare(0, dir.size() + 2, dir + "/."), 0) << tmp;
    EXPECT_EQ(entries_of(dir),
              (std::vector<std::string>{tmp.substr(dir.size() + 1), "dst", "src"}));
    struct stat st;
    ASSERT_EQ(fstat(p.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 3);
    // Dropping the record removes the hidden file.
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"dst", "src"}));

  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &p));
    std::string const tmp = p.tmp_name;
    EXPECT_EQ(copy_discard(&p), 0);
    EXPECT_EQ(p.tmp_name, nullptr);
    EXPECT_EQ(p.fd, -1);
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"dst", "src"}));

  struct stat old_sb;
  ASSERT_EQ(stat(dst.c_str(), &old_sb), 0);
  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &p));
    ino_t const new_ino = p.sb.st_ino;
    EXPECT_TRUE(copy_commit(&p, &x));
    EXPECT_EQ(p.tmp_name, nullptr);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, new_ino);
    EXPECT_NE(st.st_ino, old_sb.st_ino);
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"dst", "src"}));
  EXPECT_TRUE(test_support::remove_tree(dir));
}

TEST(PendingFile, has_no_name_until_committed_where_nothing_is_replaced) {
  set_program_name("copy_test");
  std::string const dir = test_support::make_scratch_dir("/tmp/copy-unnamed");
  std::string const src = dir + "/src", dst = dir + "/dst";
  write_three(src, "new");
  cp_options x = profile();
  x.mode = 0640;
  mode_t const old_umask = umask(0);

  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &p));
    if (!p.unnamed()) {
      umask(old_umask);
      test_support::remove_tree(dir);
      GTEST_SKIP() << "this file system makes no unnamed files";
    }
    EXPECT_EQ(p.tmp_name, nullptr);
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"src"}));
    struct stat st;
    ASSERT_EQ(fstat(p.fd, &st), 0);
    // Made with its final mode, as nobody can open it before it is placed.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(p.mode_is_final);
    EXPECT_EQ(st.st_size, 3);
    // Dropping the record leaves nothing.
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"src"}));

  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &p));
    ino_t const new_ino = p.sb.st_ino;
    EXPECT_TRUE(copy_commit(&p, &x));
    EXPECT_FALSE(p.unnamed());
    EXPECT_EQ(p.fd, -1);
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, new_ino);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // A name is given at once where a program is to work on the file.
  x.name_while_pending = true;
  std::string const other = dir + "/other";
  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), other.c_str(), &x, &p));
    EXPECT_FALSE(p.unnamed());
    ASSERT_NE(p.tmp_name, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(p.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(p.mode_is_final);
  }
  umask(old_umask);
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"dst", "src"}));
  EXPECT_TRUE(test_support::remove_tree(dir));
}

void *volatile hoard_sink;

// Leaves the process no memory to be had, then asks for the destination set.
void make_the_set_without_memory() {
  struct rlimit const none = {0, 0};
  setrlimit(RLIMIT_AS, &none);
  // Each block holds the previous one, so the compiler cannot drop them as unused.
  void *hoard = nullptr;
  for (size_t size : {size_t{4096}, size_t{16}})
    for (void *p = malloc(size); p != nullptr; p = malloc(size)) {
      *static_cast<void **>(p) = hoard;
      hoard = p;
    }
  hoard_sink = hoard;
  cp_options x = profile();
  dest_info_init(&x);
  _exit(0);
}

TEST(CopyOptionsDeathTest, destination_set_that_cannot_be_made_ends_the_run) {
  set_program_name("copy_test");
  EXPECT_EXIT(make_the_set_without_memory(), ::testing::ExitedWithCode(1),
              "copy_test: memory exhausted");
}

TEST(CopyOptionsDeathTest, broken_invariants_abort_naming_the_condition) {
  struct {
    void (*breakit)(cp_options &);
    char const *text;
  } const cases[] = {
      {[](cp_options &x) { x.sparse_mode = SPARSE_UNUSED; },
       "VALID_SPARSE_MODE\\(co->sparse_mode\\)"},
      {[](cp_options &x) { x.backup_type = static_cast<backup_type>(4); },
       "VALID_BACKUP_TYPE\\(co->backup_type\\)"},
  };
  for (auto const &c : cases) {
    cp_options x = profile();
    c.breakit(x);
    EXPECT_DEATH(valid_options(&x), std::string("src/copy: Assertion `") + c.text + "' failed");
  }
  EXPECT_DEATH(valid_options(nullptr), "src/copy: Assertion `co != nullptr' failed");
}

TEST(CopyOptionsDeathTest, placement_refuses_a_record_nobody_filled_in) {
  cp_options x{};
  pending_file p;
  EXPECT_DEATH(copy_prepare("a", "b", &x, &p),
               "src/copy: Assertion `VALID_SPARSE_MODE\\(co->sparse_mode\\)' failed");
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
  EXPECT_FALSE(is_probably_sparse(&sb));
  sb.st_blocks -= 1;
  EXPECT_TRUE(is_probably_sparse(&sb));
  sb.st_mode = S_IFIFO | 0644;
  EXPECT_FALSE(is_probably_sparse(&sb));
}

// The block size of the copies by data ranges.
constexpr size_t BLOCK = 64 * 1024;

// Copies by data ranges beside the plain block loop, on files laid out in a scratch
// directory.
class ExtentCopy : public test_support::LayoutTest {
protected:
  ExtentCopy() : LayoutTest("/tmp/copy-extents") {}
  void SetUp() override {
    set_program_name("copy_test");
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
