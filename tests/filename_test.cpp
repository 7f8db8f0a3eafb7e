#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "filename.h"
#include "needs.h"
#include "test-support.h"

namespace {

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using owned_string = std::unique_ptr<char, free_deleter>;

struct SplitCase {
  char const *name;
  char const *last;  // what last_component points at
  char const *dir;   // dir_name and mdir_name
  size_t dir_length; // dir_len
};

constexpr SplitCase split_cases[] = {
    {"a/b/c", "c", "a/b", 3}, {"a/b/", "b/", "a", 1},     {"a//b", "b", "a", 1},
    {"/a", "a", "/", 1},      {"/a/b//", "b//", "/a", 2}, {"/", "", "/", 1},
    {"//", "", "/", 1},       {"///a", "a", "/", 1},      {"a", "a", ".", 0},
    {".", ".", ".", 0},       {"..", "..", ".", 0},       {"", "", ".", 0},
    {"a/.", ".", "a", 1},     {"./a", "a", ".", 1},
};

TEST(FileNameSplit, last_component_and_directory_part_are_textual) {
  for (auto const &c : split_cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    char const *last = last_component(c.name);
    // The result must point into the name itself, not at a copy.
    EXPECT_GE(last, c.name);
    EXPECT_LE(last, c.name + strlen(c.name));
    EXPECT_STREQ(c.last, last);
    EXPECT_EQ(c.dir_length, dir_len(c.name));
    owned_string dir(dir_name(c.name));
    EXPECT_STREQ(c.dir, dir.get());
    owned_string mdir(mdir_name(c.name));
    ASSERT_NE(nullptr, mdir);
    EXPECT_STREQ(c.dir, mdir.get());
  }
}

TEST(FileNameSplit, base_length_drops_trailing_slashes_but_keeps_one_byte) {
  struct {
    char const *name;
    size_t length;
  } const cases[] = {
      {"", 0},   {"/", 1},   {"//", 1},  {"///", 1}, {"a", 1},
      {"a/", 1}, {"a//", 1}, {"abc", 3}, {"b//", 1}, {"/a/b//", 4},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    EXPECT_EQ(c.length, base_len(c.name));
  }
}

struct ConcatCase {
  char const *dir;
  char const *base;
  char const *result;
  size_t base_offset; // where base_in_result points in the result
};

constexpr ConcatCase concat_cases[] = {
    {"dir", "file", "dir/file", 4},
    {"dir/", "file", "dir/file", 4},
    {"dir//", "file", "dir/file", 4},
    {"/", "file", "/file", 1},
    {"//", "file", "//file", 2},
    {"", "file", "file", 0},
    {".", "file", "./file", 2},
    // An absolute base is reported from the separator in front of it.
    {"dir", "/file", "dir/file", 3},
    {"dir", "//file", "dir/file", 3},
    {"/", "/file", "/file", 0},
    {"", "/file", "file", 0},
    {"a/b/", "c/", "a/b/c/", 4},
    {"a//b//", "c", "a//b/c", 5},
    {"dir", "", "dir/", 4},
};

TEST(FileNameConcat, joins_with_exactly_one_separator) {
  for (auto const &c : concat_cases) {
    SCOPED_TRACE(std::string("dir \"") + c.dir + "\", base \"" + c.base + "\"");
    char *base_in_result = nullptr;
    owned_string joined(file_name_concat(c.dir, c.base, &base_in_result));
    EXPECT_STREQ(c.result, joined.get());
    EXPECT_EQ(c.base_offset, static_cast<size_t>(base_in_result - joined.get()));

    owned_string quiet(mfile_name_concat(c.dir, c.base, nullptr));
    ASSERT_NE(nullptr, quiet);
    EXPECT_STREQ(c.result, quiet.get());
  }
}

} // namespace

namespace {

#define EXPECT_SAME(a, b) EXPECT_EQ(name_match::SAME, same_name(a, b))
#define EXPECT_DIFFERENT(a, b) EXPECT_EQ(name_match::DIFFERENT, same_name(a, b))

class SameName : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    set_program_name("filename_test");
    ASSERT_TRUE(make_scratch("filename_test."));
    ASSERT_EQ(0, mkdir((dir + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir + "/c").c_str(), 0755));
    ASSERT_EQ(0, symlink("a", (dir + "/b").c_str()));
  }
  std::string path(std::string const &rel) const { return dir + "/" + rel; }
};

TEST_F(SameName, different_spellings_of_one_entry_are_the_same) {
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
    EXPECT_EQ(c.same, same_name(path(c.source).c_str(), path(c.dest).c_str()) == name_match::SAME);
  }
}

TEST_F(SameName, relative_name_matches_its_absolute_name) {
  char *saved = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, saved);
  ASSERT_EQ(0, chdir(path("a").c_str()));
  name_match const same_dir = same_name("x", path("a/x").c_str());
  name_match const other_dir = same_name("x", path("c/x").c_str());
  ASSERT_EQ(0, chdir(saved));
  free(saved);
  EXPECT_EQ(name_match::SAME, same_dir);
  EXPECT_EQ(name_match::DIFFERENT, other_dir);
}

TEST_F(SameName, different_last_components_need_no_system_call) {
  // The directories do not exist, so examining them would fail.
  std::string const missing = path("missing");
  EXPECT_DIFFERENT((missing + "/x").c_str(), (missing + "/y").c_str());
  std::string const long_a(300, 'a');
  std::string const long_b = std::string(254, 'a') + std::string(46, 'b');
  // Long but different within the first 255 bytes.
  EXPECT_DIFFERENT((missing + "/" + long_a).c_str(), (missing + "/" + long_b).c_str());
  // Equal first 255 bytes, but one name is shorter than 255.
  EXPECT_DIFFERENT((missing + "/" + std::string(254, 'a')).c_str(),
                   (missing + "/" + long_a).c_str());
}

TEST_F(SameName, long_names_agreeing_up_to_the_name_limit_are_the_same) {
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
  EXPECT_SAME(path("a/" + x).c_str(), path("a/" + y).c_str());
  EXPECT_SAME(path("a/" + x).c_str(), path("b/" + y).c_str());
  EXPECT_DIFFERENT(path("a/" + x).c_str(), path("c/" + y).c_str());

  // Two names of exactly 255 bytes that differ in the last byte are different entries.
  std::string const u = std::string(254, 'n') + "u";
  std::string const v = std::string(254, 'n') + "v";
  EXPECT_DIFFERENT(path("a/" + u).c_str(), path("a/" + v).c_str());

  if (limit > 255) {
    // The first 255 bytes agree, but the file system keeps more than the shorter name.
    std::string const s = std::string(255, 'n') + "s";
    std::string const t = std::string(255, 'n') + "t";
    EXPECT_DIFFERENT(path("a/" + s).c_str(), path("a/" + t).c_str());
  }
}

TEST_F(SameName, directory_that_cannot_be_examined_is_reported_and_fails_the_comparison) {
  std::string const missing = path("missing");
  std::string const source = missing + "/x";
  std::string const dest = path("a/x");
  // The directory name is reported as it is, not quoted, followed by the system error text.
  std::string const expected = "filename_test: " + missing + ": " + strerror(ENOENT) + "\n";
  for (auto const &names : {std::pair{source, dest}, std::pair{dest, source}}) {
    name_match result = name_match::SAME;
    EXPECT_EQ(expected, test_support::capture_stderr([&] {
                result = same_name(names.first.c_str(), names.second.c_str());
              }));
    EXPECT_EQ(name_match::FAILED, result);
  }
}

TEST_F(SameName, directory_denied_to_an_ordinary_user_is_reported) {
  NEEDS_OTHER_USER("switch to nobody");
  ASSERT_EQ(0, mkdir(path("closed").c_str(), 0700));
  ASSERT_EQ(0, mkdir(path("closed/d").c_str(), 0755));
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  std::string const closed = path("closed/d");
  struct Outcome {
    bool became_nobody;
    name_match result;
    char diagnostics[512];
  };
  Outcome const o = test_support::in_child([&] {
    Outcome out{};
    out.became_nobody = test_support::become_nobody();
    if (!out.became_nobody)
      return out;
    std::string const text = test_support::capture_stderr(
        [&] { out.result = same_name((closed + "/x").c_str(), path("a/x").c_str()); });
    snprintf(out.diagnostics, sizeof out.diagnostics, "%s", text.c_str());
    return out;
  });
  ASSERT_TRUE(o.became_nobody);
  EXPECT_EQ(name_match::FAILED, o.result);
  EXPECT_EQ("filename_test: " + closed + ": " + strerror(EACCES) + "\n",
            std::string(o.diagnostics));
}

} // namespace
