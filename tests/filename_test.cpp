#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "basename.h"
#include "dirname.h"
#include "filenamecat.h"

namespace {

struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};
using owned_string = std::unique_ptr<char, FreeDeleter>;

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

TEST(FileNameSplit, LastComponentAndDirectoryPart) {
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

TEST(FileNameSplit, BaseLenDropsTrailingSlashesButKeepsOneByte) {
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

TEST(FileNameConcat, JoinsWithExactlyOneSeparator) {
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
