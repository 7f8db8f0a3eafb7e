// How the data reaches the copy: by the kernel, by data ranges, in few calls.
#include "harness.h"

#include <string>

namespace {

class Data : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    NEEDS_FAULT_INJECTION("refuse the kernel's copy and watch the reads");
  }
  // Runs the program under strace with OPTIONS, the trace written to trace.txt; returns the
  // exit status. The leak checker of a sanitized build cannot run under a tracer.
  int traced(std::string const &options, std::string const &args, std::string const &env = "") {
    return shell("env " + env + " ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt " + options +
                 " " VANTLE_PROGRAM " " + args + " 2>traced.err");
  }
  // The number of lines of trace.txt that match the extended regular expression RE.
  int trace_lines(std::string const &re) {
    shell("grep -cE '" + re + "' trace.txt > count.txt");
    return std::stoi(read_file("count.txt"));
  }
  std::string blocks(std::string const &name) { return std::to_string(lstat_of(name).st_blocks); }
};

// 1 MiB and a bit of varied text, so that a misplaced block shows in the content.
std::string dense_text() {
  std::string s;
  for (int i = 0; s.size() < (1 << 20) + 123; i++)
    s += std::to_string(i) + ' ';
  return s;
}

TEST_F(Data, kernel_copy_refused_falls_back_to_read_and_write) {
  write_file("dense", dense_text());
  for (char const *refusal : {"EXDEV", "EINVAL", "EOPNOTSUPP", "ENOSYS"}) {
    SCOPED_TRACE(refusal);
    shell("rm -f copy");
    ASSERT_EQ(traced(std::string("-e trace=copy_file_range,read -e inject=copy_file_range:error=") +
                         refusal,
                     "dense copy"),
              0);
    EXPECT_EQ(trace_lines("^[0-9]+ +copy_file_range.*INJECTED"), 1);
    EXPECT_GE(trace_lines("^[0-9]+ +read\\([0-9]+, \"0 1 2 3"), 1);
    EXPECT_TRUE(read_file("copy") == read_file("dense"));
    EXPECT_EQ(lstat_of("copy").st_mode & 07777, 0755u);
  }
}

TEST_F(Data, dense_copy_by_the_kernel_makes_no_holes) {
  ASSERT_EQ(shell("head -c 3145728 /dev/zero > zeros"), 0);
  ASSERT_EQ(traced("-e trace=copy_file_range,read", "zeros copy"), 0);
  EXPECT_GE(trace_lines("^[0-9]+ +copy_file_range\\(.* = [1-9]"), 1);
  EXPECT_EQ(shell("cmp -s zeros copy"), 0);
  EXPECT_GE(lstat_of("copy").st_blocks * 512, 3 << 20);
}

TEST_F(Data, dense_source_with_a_hole_is_not_left_to_the_kernel) {
  // 2 MiB with a 1 MiB hole, and 4 MiB reserved past its end: it counts as dense, and a
  // kernel that shares or skips the hole would leave one in the copy.
  ASSERT_EQ(
      shell("head -c 524288 /dev/urandom > holed && truncate -s 1572864 holed && "
            "head -c 524288 /dev/urandom >> holed && fallocate --keep-size -o 2097152 -l 4194304 "
            "holed"),
      0);
  ASSERT_GE(lstat_of("holed").st_blocks, 2 * 1024 * 1024 / 512);
  ASSERT_EQ(traced("-e trace=copy_file_range", "holed copy"), 0);
  EXPECT_EQ(trace_lines("copy_file_range"), 0);
  EXPECT_EQ(shell("cmp -s holed copy"), 0);
  EXPECT_GE(lstat_of("copy").st_blocks * 512, 2 * 1024 * 1024);
}

TEST_F(Data, sparse_copy_where_data_ranges_are_unknown_reads_the_whole_file) {
  // 16 MiB: data at 1 MiB and at the end, holes around.
  ASSERT_EQ(shell("truncate -s 16M sparse && printf 'one' | dd of=sparse bs=1M seek=1 "
                  "conv=notrunc 2>/dev/null && printf 'end' | dd of=sparse bs=1 seek=16777213 "
                  "conv=notrunc 2>/dev/null"),
            0);
  ASSERT_EQ(run({"sparse", "scanned"}).status, 0);
  // The first lseek of the run is the data scan's; the file system now seems not to know.
  ASSERT_EQ(traced("-e trace=lseek,read -e inject=lseek:error=EINVAL:when=1", "sparse plain"), 0);
  EXPECT_EQ(trace_lines("^[0-9]+ +lseek\\([0-9]+, 0, SEEK_DATA\\).*INJECTED"), 1);
  EXPECT_EQ(trace_lines("^[0-9]+ +read\\([0-9]+, .*, 65536\\) += 65536"), 256);
  EXPECT_EQ(shell("cmp -s sparse plain && cmp -s sparse scanned"), 0);
  EXPECT_EQ(lstat_of("plain").st_size, 16 << 20);
  EXPECT_EQ(blocks("plain"), blocks("scanned"));
  EXPECT_EQ(lstat_of("scanned").st_blocks, 2 * 65536 / 512);
}

TEST_F(Data, sparse_copy_reads_only_its_data) {
  // 128 MiB with 64 KiB of data in the middle: the plain loop would read 2,048 blocks.
  ASSERT_EQ(shell("truncate -s 128M sparse && head -c 65536 /dev/urandom | dd of=sparse bs=64K "
                  "seek=1000 conv=notrunc 2>/dev/null"),
            0);
  ASSERT_EQ(traced("-e trace=read -y", "sparse copy"), 0);
  EXPECT_EQ(trace_lines("^[0-9]+ +read\\([0-9]+</.*/sparse>"), 1);
  EXPECT_EQ(shell("cmp -s sparse copy"), 0);
  EXPECT_EQ(lstat_of("copy").st_blocks, 65536 / 512);
  EXPECT_EQ(lstat_of("copy").st_size, 128 << 20);
}

TEST_F(Data, small_file_data_is_one_read_and_one_write) {
  write_file("small", std::string(4096, 's'));
  ASSERT_EQ(traced("-y -e trace=read,write,pread64,pwrite64,readv,writev,lseek,fadvise64,"
                   "copy_file_range,sendfile,splice,ftruncate,fallocate",
                   "-m 644 small copy"),
            0);
  // Every data call on a file of the scratch directory, in order.
  ASSERT_EQ(shell("grep -E '^[0-9]+ +[a-z0-9_]+\\([0-9]+<" + dir() +
                  "/' trace.txt | sed -E 's/^[0-9]+ +([a-z0-9_]+)\\(.* = ([0-9]+)$/\\1 \\2/' "
                  "> calls.txt"),
            0);
  EXPECT_EQ(read_file("calls.txt"), "read 4096\nwrite 4096\n");
  EXPECT_TRUE(read_file("copy") == read_file("small"));
}

TEST_F(Data, program_loads_only_the_c_library) {
  if (shell("command -v readelf >/dev/null") != 0)
    GTEST_SKIP() << "readelf is not installed";
  ASSERT_EQ(shell("readelf -d " VANTLE_PROGRAM " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p' "
                  "> needed.txt"),
            0);
  std::string const needed = read_file("needed.txt");
  if (needed.find("asan") != std::string::npos)
    GTEST_SKIP() << "a sanitized build loads the sanitizers' run-time libraries";
  // A C++ run-time library would cost its loading on every run.
  EXPECT_EQ(needed, "libc.so.6\n");
}

} // namespace
