// The copy engine's options record, its run record, and its two steps end to end.
#include "copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "diagnostics.h"
#include "file-set.h"
#include "hash.h"
#include "placement-steps.h"
#include "test-support.h"

namespace {

// The record the program copies with.
cp_options profile() {
  cp_options x;
  cp_option_init(&x);
  return x;
}

// Makes NAME hold TEXT.
void write_text(std::string const &name, char const *text) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  close(fd);
}

// Gives a test a fresh scratch directory that holds src alone, with the text "new". The listings
// expected below count on that: src plus only the names the test itself has made.
class Placement : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("tell a file made and removed from the next one in its place");
    set_program_name("copy_test");
    ASSERT_TRUE(make_scratch("/tmp/copy-placement"));
    src = dir + "/src";
    write_text(src, "new");
  }
  std::string src;
};

TEST_F(Placement, copies_leave_the_record_as_it_was_and_record_each_destination) {
  cp_options x = profile();
  copy_run run;
  dest_info_init(&run, 3);
  ASSERT_NE(run.dest_info, nullptr);
  cp_options before;
  // memcpy takes padding bytes along, so memcmp can later compare the record as a whole; a plain
  // assignment need not keep the padding equal.
  memcpy(&before, &x, sizeof x);
  for (char const *name : {"/a", "/b", "/c"})
    EXPECT_TRUE(test_support::place_file(src.c_str(), (dir + name).c_str(), &x, &run));
  EXPECT_EQ(memcmp(&before, &x, sizeof x), 0);
  EXPECT_EQ(run.dest_info->n_used, 3u);
  // A second copy onto a destination made in this run is refused and recorded nothing.
  std::string err = test_support::capture_stderr(
      [&] { EXPECT_FALSE(test_support::place_file(src.c_str(), (dir + "/a").c_str(), &x, &run)); });
  EXPECT_NE(err.find("will not overwrite just-created"), std::string::npos) << err;
  EXPECT_EQ(run.dest_info->n_used, 3u);
}

// One run record serves four prepared files: one dropped uncommitted, one committed over dst, one
// committed to a new name, one with a strip program set. The inner blocks end a pending_file
// before the directory is listed again.
TEST_F(Placement, replacement_and_new_name_are_unnamed_until_committed) {
  cp_options x = profile();
  // Differs from the 0644 that write_text asks for, so the mode checks can tell bits taken from
  // the options from bits taken off src or dst.
  x.mode = 0640;
  copy_run run;
  std::string const dst = dir + "/dst";
  write_text(dst, "old");
  struct stat old_sb;
  ASSERT_EQ(stat(dst.c_str(), &old_sb), 0);
  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &run, &p));
    EXPECT_TRUE(p.replaces);
    if (!p.file.unnamed())
      GTEST_SKIP() << "this file system makes no unnamed files";
    // The prepared file exists by now but has no directory entry; a hidden one would show up here
    // as a third name, which is why that case is skipped above.
    EXPECT_EQ(test_support::entries_of(dir), (std::vector<std::string>{"dst", "src"}));
    EXPECT_EQ(p.file.sb.st_mode & 07777, 0640u) << "made with its final bits";
    EXPECT_EQ(test_support::text_of(dst), "old");
  }
  EXPECT_EQ(test_support::entries_of(dir), (std::vector<std::string>{"dst", "src"}));
  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &run, &p));
    ino_t const new_ino = p.file.sb.st_ino;
    EXPECT_EQ(copy_commit(&p, &x, &run), commit_result::YES);
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    // The inode prepared earlier is the one now under dst, so the commit put that very file in
    // place and did not write into the old one.
    EXPECT_EQ(st.st_ino, new_ino);
    EXPECT_NE(st.st_ino, old_sb.st_ino);
    EXPECT_EQ(test_support::text_of(dst), "new");
  }
  EXPECT_EQ(test_support::entries_of(dir), (std::vector<std::string>{"dst", "src"}));

  std::string const fresh = dir + "/fresh";
  {
    pending_file p;
    ASSERT_TRUE(copy_prepare(src.c_str(), fresh.c_str(), &x, &run, &p));
    if (!p.file.unnamed())
      GTEST_SKIP() << "this file system makes no unnamed files";
    EXPECT_FALSE(p.replaces);
    EXPECT_EQ(p.file.sb.st_mode & 07777, 0640u) << "made with its final bits";
    EXPECT_EQ(test_support::entries_of(dir), (std::vector<std::string>{"dst", "src"}));
    EXPECT_EQ(copy_commit(&p, &x, &run), commit_result::YES);
  }
  EXPECT_EQ(test_support::text_of(fresh), "new");

  // A name is given at once where a program is to work on the file.
  x.strip_program = "true";
  pending_file p;
  ASSERT_TRUE(copy_prepare(src.c_str(), (dir + "/other").c_str(), &x, &run, &p));
  EXPECT_FALSE(p.file.unnamed());
  EXPECT_NE(p.file.hidden_name(), nullptr);
}

TEST_F(Placement, run_known_unable_to_name_an_unnamed_file_makes_a_hidden_one) {
  cp_options x = profile();
  copy_run run;
  run.link_way = naming_way::NONE;
  std::string const dst = dir + "/dst";
  // Known from the start, the run makes a hidden file at once.
  pending_file p;
  ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &run, &p));
  EXPECT_FALSE(p.file.unnamed());
  EXPECT_EQ(copy_commit(&p, &x, &run), commit_result::YES);
  EXPECT_EQ(test_support::text_of(dst), "new");
}

// Storing the head of the chain in a volatile pointer is a visible effect, so the allocations
// linked behind it count as used.
void *volatile hoard_sink;

// Leaves the process no memory to be had, then asks for the destination set.
void make_the_set_without_memory() {
  // With a zero address-space limit the process can map no more memory, but malloc may still hand
  // out what it already holds; the loops below use that up. The limit stays in the child that the
  // death test runs.
  struct rlimit const none = {0, 0};
  setrlimit(RLIMIT_AS, &none);
  // Each block holds the previous one, so the compiler cannot drop them as unused.
  void *hoard = nullptr;
  // Large blocks go first to take the bulk, then 16-byte ones take the remnants. Both sizes have
  // room for the link pointer.
  for (size_t size : {size_t{4096}, size_t{16}})
    for (void *p = malloc(size); p != nullptr; p = malloc(size)) {
      *static_cast<void **>(p) = hoard;
      hoard = p;
    }
  hoard_sink = hoard;
  copy_run run;
  dest_info_init(&run, 1);
  // Reached only if dest_info_init returns; status 0 then fails the test, which expects 1.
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
       "valid_sparse_mode\\(co->sparse_mode\\)"},
      {[](cp_options &x) { x.backup_type = static_cast<backup_type>(4); },
       "valid_backup_type\\(co->backup_type\\)"},
  };
  for (auto const &c : cases) {
    // A fresh record per case, so one broken field alone can trip the check.
    cp_options x = profile();
    c.breakit(x);
    EXPECT_DEATH(valid_options(&x), std::string("src/copy: Assertion `") + c.text + "' failed");
  }
  EXPECT_DEATH(valid_options(nullptr), "src/copy: Assertion `co != nullptr' failed");
}

TEST(CopyOptionsDeathTest, placement_refuses_a_record_nobody_filled_in) {
  // Value-initialised and never given to cp_option_init. The abort is expected in the check of the
  // options, so the files a and b need not exist.
  cp_options x{};
  copy_run run;
  pending_file p;
  EXPECT_DEATH((void)copy_prepare("a", "b", &x, &run, &p),
               "src/copy: Assertion `valid_sparse_mode\\(co->sparse_mode\\)' failed");
}

} // namespace
