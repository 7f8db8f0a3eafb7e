/*
 * Checks the text printed by version_etc and version_etc_arn: a heading line, the notice, the
 * licence paragraph and the credit line. Output is captured in a memory stream and compared with
 * text that head() builds from the same build settings, so the earlier tests hold whatever notice
 * and licence are configured. The last three tests turn to those settings themselves: the
 * conversions in the notice format, the newlines around the licence, and the author's name.
 */
#include "version-etc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

#include "version-config.h"

namespace {

// AUTHORS must hold at least N names, or at least those the printer reads when N is larger than it
// prints.
std::string version_text(char const *command, char const *const *authors, size_t n) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  version_etc_arn(f, command, "Pkg", "9.9", authors, n);
  // The buffer and its size are only settled once the stream is flushed or closed, so closing
  // comes before the copy. The buffer then belongs to the caller, who frees it.
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

// The expected text between the heading and the credit line. No newline is added between the two
// parts because the licence text starts with one. A notice longer than 255 characters would be cut
// short here.
std::string head() {
  char notice[256];
  snprintf(notice, sizeof notice, VERSION_NOTICE_FORMAT, "(C)", VERSION_NOTICE_YEAR);
  return std::string(notice) + VERSION_LICENCE;
}

char const *const names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"};

// Up to nine names are all printed; from ten on, the first nine are followed by "and others", so
// 10 and 11 give the same line. Two names take no comma, three or more take one before "and". The
// line breaks after C from four names on, and after G from eight on.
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
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(version_text("cmd", names, 0), "");
}

TEST(VersionEtc, variable_arguments_stop_at_null_or_ten) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  // The cast makes the terminator a true pointer; a plain NULL may be passed through variable
  // arguments as an integer.
  version_etc(f, "cmd", "Pkg", "9.9", "A", "B", static_cast<char *>(nullptr));
  fclose(f);
  EXPECT_EQ(std::string(buf, size), "cmd (Pkg) 9.9\n" + head() + "Written by A and B.\n");
  free(buf);
  // Eleven names: the eleventh (and a missing terminator after it) are never read.
  EXPECT_EQ(version_text("cmd", names, 10), version_text("cmd", names, 11));
}

// The conversions of a printf format in order ("%%" is none), each as its conversion letter.
std::string conversions(std::string_view format) {
  std::string found;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%')
      continue;
    size_t j = i + 1;
    // Skips flags, width, precision and length: in "%-5s" it passes "-" and "5" and stops at "s".
    // A "*" is not skipped, so it is recorded and makes the result differ from "sd".
    while (j < format.size() && std::strchr("-+ #0123456789.lhjzt", format[j]) != nullptr)
      ++j;
    if (j < format.size() && format[j] != '%')
      found += format[j];
    // Going on after the character that ended the conversion keeps the second "%" of "%%" from
    // starting a new one.
    i = j;
  }
  return found;
}

TEST(VersionEtc, configured_notice_takes_exactly_the_mark_and_the_year) {
  // The notice is printed with a format from the build settings; any conversion beyond one
  // string and then one integer would read arguments that were never passed.
  EXPECT_EQ(conversions(VERSION_NOTICE_FORMAT), "sd");
  // These two lines check the helper itself, on formats whose answer is known.
  EXPECT_EQ(conversions("%s and 100%% of %d"), "sd");
  EXPECT_EQ(conversions("%-5s %ld %x"), "sdx");
  EXPECT_EQ(std::string_view(VERSION_NOTICE_FORMAT).find('\n'), std::string_view::npos)
      << "the licence paragraph, not the notice, ends the notice line";
}

// The five newlines are one that ends the notice line, three that end the lines of text, and one
// for the empty line.
TEST(VersionEtc, configured_licence_ends_the_notice_line_and_leaves_an_empty_line) {
  std::string const licence = VERSION_LICENCE;
  // Must stop the test on failure: substr below would throw for a text shorter than two
  // characters.
  ASSERT_GE(licence.size(), 3u);
  EXPECT_EQ(licence.front(), '\n');
  EXPECT_EQ(licence.substr(licence.size() - 2), "\n\n");
  // Three lines of text: the licence, the freedom to share it, the absence of warranty.
  EXPECT_EQ(std::count(licence.begin(), licence.end(), '\n'), 5);
  EXPECT_EQ(licence.find("\n\n"), licence.size() - 2) << "an empty line inside the paragraph";
}

TEST(VersionEtc, configured_texts_credit_one_author_and_name_no_one_else) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  version_etc(f, "vantle", PACKAGE_NAME, PACKAGE_VERSION, VERSION_AUTHOR,
              static_cast<char *>(nullptr));
  fclose(f);
  std::string const text(buf, size);
  free(buf);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            std::string("vantle (") + PACKAGE_NAME + ") " + PACKAGE_VERSION + "\n");
  EXPECT_NE(text.find(std::to_string(VERSION_NOTICE_YEAR)), std::string::npos);
  // The notice line names the same holder that the credit line names.
  std::string const notice = text.substr(text.find('\n') + 1);
  EXPECT_NE(notice.substr(0, notice.find('\n')).find(VERSION_AUTHOR), std::string::npos)
      << notice.substr(0, notice.find('\n'));
  std::string const credit = std::string("Written by ") + VERSION_AUTHOR + ".\n";
  // Without this the subtraction below could wrap around.
  ASSERT_GE(text.size(), credit.size());
  EXPECT_EQ(text.substr(text.size() - credit.size()), credit);
  // The search finds the first credit, so its being the one at the end shows there is no earlier
  // one.
  EXPECT_EQ(text.find("Written by"), text.size() - credit.size()) << "a second credit line";
}

} // namespace
