#include "version-etc.h"

#include <gtest/gtest.h>
#include <string>

#include "version-config.h"

namespace {

std::string version_text(char const *command, char const *const *authors, size_t n) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  version_etc_arn(f, command, "Pkg", "9.9", authors, n);
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

std::string head() {
  char notice[256];
  snprintf(notice, sizeof notice, VERSION_NOTICE_FORMAT, "(C)", VERSION_NOTICE_YEAR);
  return std::string(notice) + VERSION_LICENCE;
}

char const *const names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};

TEST(VersionEtc, authors_line_by_number_of_names) {
  struct {
    size_t n;
    char const *line;
  } const cases[] = {
      {1, "Written by A.\n"},
      {2, "Written by A and B.\n"},
      {3, "Written by A, B, and C.\n"},
      {4, "Written by A, B, C,\nand D.\n"},
      {5, "Written by A, B, C,\nD, and E.\n"},
      {6, "Written by A, B, C,\nD, E, and F.\n"},
      {7, "Written by A, B, C,\nD, E, F, and G.\n"},
      {8, "Written by A, B, C,\nD, E, F, G,\nand H.\n"},
      {9, "Written by A, B, C,\nD, E, F, G,\nH, and I.\n"},
      {10, "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n"},
      {11, "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n"},
  };
  for (auto const &c : cases)
    EXPECT_EQ(version_text("cmd", names, c.n), "cmd (Pkg) 9.9\n" + head() + c.line) << c.n;
}

TEST(VersionEtc, without_a_command_name_the_package_leads) {
  EXPECT_EQ(version_text(nullptr, names, 1), "Pkg 9.9\n" + head() + "Written by A.\n");
}

TEST(VersionEtc, no_author_aborts) {
  EXPECT_DEATH(version_text("cmd", names, 0), "");
}

TEST(VersionEtc, variable_arguments_stop_at_null_or_ten) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  version_etc(f, "cmd", "Pkg", "9.9", "A", "B", static_cast<char *>(nullptr));
  fclose(f);
  EXPECT_EQ(std::string(buf, size), "cmd (Pkg) 9.9\n" + head() + "Written by A and B.\n");
  free(buf);
  // Eleven names: the eleventh (and a missing terminator after it) are never read.
  EXPECT_EQ(version_text("cmd", names, 10), version_text("cmd", names, 11));
}

TEST(VersionEtc, configured_texts_name_no_one_else) {
  // The licence paragraph ends the notice line and leaves one empty line.
  std::string const licence = VERSION_LICENCE;
  EXPECT_EQ(licence.front(), '\n');
  EXPECT_EQ(licence.substr(licence.size() - 2), "\n\n");
  EXPECT_EQ(std::count(licence.begin(), licence.end(), '\n'), 5);
}

} // namespace
