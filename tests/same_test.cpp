#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "progname.h"
#include "same.h"
#include "test-support.h"

namespace {

using test_support::make_scratch_dir;
using test_support::remove_tree;

class SameName : public ::testing::Test {
protected:
  void SetUp() override {
    set_program_name("same_test");
    root = make_scratch_dir("/tmp/same_test.");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(0, mkdir((root + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root + "/c").c_str(), 0755));
    ASSERT_EQ(0, symlink("a", (root + "/b").c_str()));
  }
  void TearDown() override {
    if (!root.empty())
      remove_tree(root);
  }
  std::string path(std::string const &rel) const { return root + "/" + rel; }

  std::string root;
};

TEST_F(SameName, SameEntryThroughDifferentSpellings) {
  struct {
    char const *source;
    char const *dest;
    bool same;
  } const cases[] = {
      {"a/x", "a/x", true},   {"a/x", "a/./x", true}, {"a/x", "a//x", true},
      {"a/x/", "a/x", true},  // trailing slashes are not part of the compared name
      {"a/x", "b/x", true},   // b is a symbolic link to a
      {"a/x", "c/x", false},  // same last component, different directory
      {"a/x", "a/xy", false}, // different last component
      {"a/xy", "a/x", false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " vs " + c.dest);
    EXPECT_EQ(c.same, same_name(path(c.source).c_str(), path(c.dest).c_str()));
  }
}

TEST_F(SameName, RelativeNameAgainstAbsoluteName) {
  char *saved = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, saved);
  ASSERT_EQ(0, chdir(path("a").c_str()));
  bool const same_dir = same_name("x", path("a/x").c_str());
  bool const other_dir = same_name("x", path("c/x").c_str());
  ASSERT_EQ(0, chdir(saved));
  free(saved);
  EXPECT_TRUE(same_dir);
  EXPECT_FALSE(other_dir);
}

TEST_F(SameName, DifferentComponentsNeedNoSystemCall) {
  // The directories do not exist, so examining them would end the process.
  std::string const missing = path("missing");
  EXPECT_FALSE(same_name((missing + "/x").c_str(), (missing + "/y").c_str()));
  std::string const long_a(300, 'a');
  std::string const long_b = std::string(254, 'a') + std::string(46, 'b');
  // Long but different within the first 255 bytes.
  EXPECT_FALSE(same_name((missing + "/" + long_a).c_str(), (missing + "/" + long_b).c_str()));
  // Equal first 255 bytes, but one name is shorter than 255.
  EXPECT_FALSE(
      same_name((missing + "/" + std::string(254, 'a')).c_str(), (missing + "/" + long_a).c_str()));
}

TEST_F(SameName, LongNamesAgreeingUpToTheNameLimit) {
  errno = 0;
  long const name_max = pathconf(path("a").c_str(), _PC_NAME_MAX);
  ASSERT_TRUE(name_max > 0 || errno == 0) << strerror(errno);
  if (name_max < 0)
    GTEST_SKIP() << "the file system reports no name limit";
  size_t const limit = static_cast<size_t>(name_max);
  size_t const common = limit > 255 ? limit : 255;

  // Names that agree in their first COMMON bytes and differ only after them: a file system
  // that keeps no more than LIMIT bytes stores both as one entry.
  std::string const stem(common, 'n');
  std::string const x = stem + "x";
  std::string const y = stem + "yy";
  EXPECT_TRUE(same_name(path("a/" + x).c_str(), path("a/" + y).c_str()));
  EXPECT_TRUE(same_name(path("a/" + x).c_str(), path("b/" + y).c_str()));
  EXPECT_FALSE(same_name(path("a/" + x).c_str(), path("c/" + y).c_str()));

  // Two names of exactly 255 bytes that differ in the last byte are different entries.
  std::string const u = std::string(254, 'n') + "u";
  std::string const v = std::string(254, 'n') + "v";
  EXPECT_FALSE(same_name(path("a/" + u).c_str(), path("a/" + v).c_str()));

  if (limit > 255) {
    // The first 255 bytes agree, but the file system keeps more than the shorter name.
    std::string const s = std::string(255, 'n') + "s";
    std::string const t = std::string(255, 'n') + "t";
    EXPECT_FALSE(same_name(path("a/" + s).c_str(), path("a/" + t).c_str()));
  }
}

TEST_F(SameName, UnexaminableDirectoryEndsTheProcess) {
  std::string const missing = path("missing");
  std::string const source = missing + "/x";
  std::string const dest = path("a/x");
  // The directory name is reported as it is, not quoted, followed by the system error text.
  std::string const expected = "^same_test: " + missing + ": " + strerror(ENOENT) + "\n$";
  EXPECT_EXIT(same_name(source.c_str(), dest.c_str()), ::testing::ExitedWithCode(1), expected);
  EXPECT_EXIT(same_name(dest.c_str(), source.c_str()), ::testing::ExitedWithCode(1), expected);
}

TEST_F(SameName, DirectoryDeniedToAnOrdinaryUserEndsTheProcess) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to switch to nobody";
  ASSERT_EQ(0, mkdir(path("closed").c_str(), 0700));
  ASSERT_EQ(0, mkdir(path("closed/d").c_str(), 0755));
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  std::string const dir = path("closed/d");
  std::string const expected = "^same_test: " + dir + ": " + strerror(EACCES) + "\n$";
  EXPECT_EXIT(
      {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
          _exit(99);
        same_name((dir + "/x").c_str(), path("a/x").c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(1), expected);
}

} // namespace
