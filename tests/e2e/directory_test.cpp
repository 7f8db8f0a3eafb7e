// Making directories: the -d form and the leading directories of -D.
#include "harness.h"

namespace {

using Directories = E2E;

mode_t mode_of(struct stat const &st) {
  return st.st_mode & 07777;
}

TEST_F(Directories, ancestors_get_0755_and_the_last_the_requested_mode) {
  RunResult r = run({"-d", "-v", "-m", "700", "a/b/c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'a'\n"
                   "vantle: creating directory 'a/b'\n"
                   "vantle: creating directory 'a/b/c'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(lstat_of("a")), 0755u);
  EXPECT_EQ(mode_of(lstat_of("a/b")), 0755u);
  EXPECT_EQ(mode_of(lstat_of("a/b/c")), 0700u);
}

TEST_F(Directories, mode_given_to_new_directories) {
  struct {
    char const *spec;
    mode_t mode;
  } const cases[] = {{"u+x", 0100}, {"644", 0644}, {"u=rwx,g+s", 02700}, {"+X", 0111}};
  int i = 0;
  for (auto const &c : cases) {
    // Appending, not "m" + ..., keeps g++ 12's false -Wrestrict of operator+ quiet.
    std::string name = "m";
    name += std::to_string(i++);
    RunResult r = run({"-d", "-m", c.spec, name});
    EXPECT_EQ(r.status, 0) << c.spec << ": " << r.err;
    EXPECT_EQ(mode_of(lstat_of(name)), c.mode) << c.spec;
  }
}

TEST_F(Directories, default_mode_and_several_operands) {
  RunResult r = run({"-d", "x", "y/z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(lstat_of("x")), 0755u);
  EXPECT_EQ(mode_of(lstat_of("y/z")), 0755u);
}

TEST_F(Directories, only_the_operand_gets_the_owner) {
  NEEDS_ROOT("give a directory to nobody");
  RunResult r = run({"-d", "-o", "65534", "-g", "65534", "a/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of("a").st_uid, 0u);
  EXPECT_EQ(lstat_of("a/b").st_uid, 65534u);
  EXPECT_EQ(lstat_of("a/b").st_gid, 65534u);
}

TEST_F(Directories, existing_directory_is_adjusted_without_announcement) {
  make_dir("e", 0700);
  RunResult r = run({"-d", "-v", "-m", "751", "e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(lstat_of("e")), 0751u);
}

TEST_F(Directories, symbolic_mode_keeps_bits_it_does_not_name) {
  // A directory keeps its set-group-ID bit unless the mode names it.
  make_dir("g", 02755);
  RunResult r = run({"-d", "-m", "u=rwx,go=rx", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(lstat_of("g")), 02755u);
  r = run({"-d", "-m", "g-s", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(lstat_of("g")), 0755u);
}

TEST_F(Directories, a_file_in_the_way_fails_that_operand_only) {
  write_file("x", "file");
  RunResult r = run({"-d", "x", "y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create directory 'x': File exists\n");
  EXPECT_TRUE(S_ISDIR(lstat_of("y").st_mode));
  EXPECT_EQ(read_file("x"), "file");
}

TEST_F(Directories, only_created_ancestors_are_announced) {
  RunResult r = run({"-d", "-v", "n/.."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'n'\n");
}

TEST_F(Directories, file_options_have_no_effect_on_directories) {
  RunResult r = run({"-d", "-p", "-b", "-S", "~", "-D", "dd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(lstat_of("dd").st_mode));
  r = run({"-d", "-C", "dd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Directories, unreadable_working_directory_works_in_a_child) {
  NEEDS_NOBODY("be unable to open the working directory");
  // nobody may create entries in wd but not open it.
  make_dir("wd", 0333);
  ASSERT_EQ(chown(path("wd").c_str(), 65534, 65534), 0);
  RunResult r = run({"-d", "p/q", "r", dir() + "/abs"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(lstat_of("wd/p/q").st_mode));
  EXPECT_TRUE(S_ISDIR(lstat_of("wd/r").st_mode));
  EXPECT_TRUE(S_ISDIR(lstat_of("abs").st_mode));
}

TEST_F(Directories, failure_in_the_child_counts_even_with_sigchld_ignored) {
  NEEDS_NOBODY("be unable to open the working directory");
  make_dir("wd", 0333);
  ASSERT_EQ(chown(path("wd").c_str(), 65534, 65534), 0);
  write_file("wd/file", "F", 0644);
  RunResult r =
      run({"-d", "file/y", "r/u"}, {.as_nobody = true, .sigchld_ignored = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create directory 'file': Not a directory\n");
  EXPECT_TRUE(S_ISDIR(lstat_of("wd/r/u").st_mode));
}

// ---- -D ----

TEST_F(Directories, leading_directories_are_made_before_the_copy) {
  write_file("src", "S");
  RunResult r = run({"-D", "-v", "-m", "600", "src", "a/b/c/file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'a'\n"
                   "vantle: creating directory 'a/b'\n"
                   "vantle: creating directory 'a/b/c'\n"
                   "'src' -> 'a/b/c/file'\n");
  for (char const *d : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(mode_of(lstat_of(d)), 0755u) << d;
  EXPECT_EQ(mode_of(lstat_of("a/b/c/file")), 0600u);
  EXPECT_EQ(read_file("a/b/c/file"), "S");
}

TEST_F(Directories, existing_leading_directories_are_left_alone) {
  write_file("src", "S");
  make_dir("a", 0700);
  RunResult r = run({"-D", "-v", "src", "a/file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'src' -> 'a/file'\n");
  EXPECT_EQ(mode_of(lstat_of("a")), 0700u);
}

TEST_F(Directories, leading_component_that_is_a_file_stops_before_the_copy) {
  write_file("src", "S");
  write_file("f", "file");
  // (Without -T the operand check itself finds that f is no directory.)
  RunResult r = run({"-D", "-T", "src", "f/x/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create directory f: Not a directory\n");
  EXPECT_EQ(read_file("f"), "file");
}

TEST_F(Directories, absolute_names_need_no_saved_directory) {
  write_file("src", "S");
  RunResult r = run({"-D", path("src"), path("deep/er/file")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("deep/er/file"), "S");
}

TEST_F(Directories, leading_directories_from_an_unreadable_working_directory) {
  NEEDS_NOBODY("be unable to open the working directory");
  make_dir("wd", 0333);
  ASSERT_EQ(chown(path("wd").c_str(), 65534, 65534), 0);
  write_file("wd/src", "S", 0644);
  RunResult r = run({"-D", "src", "m/n/file"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("wd/m/n/file"), "S");
}

} // namespace
