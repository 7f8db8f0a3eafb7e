// Finding the strip program as a shell would run it from the caller's directory.
#include "strip-program.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test-support.h"

namespace {

class FindStripProgram : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see which files the kernel lets this process execute");
    ASSERT_TRUE(make_scratch("/tmp/strip-program", true));
    for (char const *d : {"bin", "none", "refused", "sub"})
      ASSERT_EQ(mkdir(d, 0755), 0);
    for (auto [name, mode] : {std::pair{"bin/x", 0755},
                              {"refused/x", 0644},
                              {"sub/x", 0755},
                              {"x", 0755},
                              {"file", 0644}})
      make(name, mode);
    // A directory under the name is no program either.
    ASSERT_EQ(mkdir("none/x", 0755), 0);
  }
  void TearDown() override {
    free(found.path);
    if (found.fd >= 0)
      close(found.fd);
    ScratchDirTest::TearDown();
  }
  static void make(char const *name, mode_t mode) {
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
  }

  strip_command found;
};

TEST_F(FindStripProgram, finds_what_execlp_would_run_by_an_absolute_name) {
  struct {
    char const *name;
    char const *path_var;
    char const *found; // relative to the scratch directory, or absolute with a leading '/'
  } const cases[] = {
      {"./x", "/none", "./x"},
      {"sub/x", "/none", "sub/x"},
      {"/bin/sh", "/none", "/bin/sh"},
      // Each directory in turn; a directory or a file that may not be run is passed over, as
      // is an entry that is no directory.
      {"x", "none:refused:file:bin:sub", "bin/x"},
      {"x", ".:bin", "./x"},
      {"x", "refused::bin", "x"},
      {"x", "/nonexistent:sub", "sub/x"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.path_var);
    find_strip_program(c.name, c.path_var, 027, &found);
    EXPECT_EQ(found.err, 0);
    EXPECT_EQ(found.fd, -1);
    ASSERT_NE(found.path, nullptr);
    std::string const want = c.found[0] == '/' ? c.found : dir + "/" + c.found;
    EXPECT_EQ(std::string(found.path), want);
    EXPECT_STREQ(found.given, c.name);
    EXPECT_EQ(found.umask, 027u);
    free(found.path);
    found.path = nullptr;
  }
}

TEST_F(FindStripProgram, says_why_nothing_was_found) {
  struct {
    char const *name;
    char const *path_var;
    int err;
  } const cases[] = {
      {"nosuch", "bin:/nonexistent", ENOENT},
      // A file that may not be run is remembered, whatever comes after it; a directory is
      // such a file.
      {"x", "refused:/nonexistent", EACCES},
      {"x", "none", EACCES},
      // An empty list is one empty entry: the working directory.
      {"nosuch", "", ENOENT},
      {"", "bin", ENOENT},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.path_var);
    find_strip_program(c.name, c.path_var, 0, &found);
    EXPECT_EQ(found.err, c.err);
    EXPECT_EQ(found.path, nullptr);
    EXPECT_EQ(found.fd, -1);
  }
}

TEST_F(FindStripProgram, unset_path_is_the_systems_default_list) {
  find_strip_program("sh", nullptr, 0, &found);
  ASSERT_NE(found.path, nullptr) << strerror(found.err);
  // The default list holds only absolute directories.
  EXPECT_EQ(found.path[0], '/');
  EXPECT_EQ(std::string(found.path).substr(std::string(found.path).rfind('/')), "/sh");
}

TEST_F(FindStripProgram, working_directory_without_a_name_is_kept_by_descriptor) {
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir("../gone"), 0);
  find_strip_program("../x", "/none", 0, &found);
  EXPECT_EQ(found.err, 0);
  EXPECT_EQ(found.path, nullptr);
  ASSERT_GE(found.fd, 0);
  struct stat by_fd, by_name;
  ASSERT_EQ(fstat(found.fd, &by_fd), 0);
  ASSERT_EQ(stat((dir + "/x").c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
}

} // namespace
