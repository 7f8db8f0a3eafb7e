#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "argmatch.h"
#include "progname.h"
#include "test-support.h"

namespace {

using test_support::capture_stderr;

// "verb" is both a keyword and an abbreviation of the earlier "verbose"; "color" and
// "colour" are synonyms.
char const *const keywords[] = {"verbose", "verb", "version", "color", "colour", "quiet", nullptr};
int const values[] = {1, 2, 3, 4, 4, 1};

TEST(Argmatch, ExactMatchesAndAbbreviations) {
  struct {
    char const *arg;
    ptrdiff_t with_values;
    ptrdiff_t without_values;
  } const cases[] = {
      {"verbose", 0, 0},     // exact
      {"verb", 1, 1},        // exact, although "verbose" matched first
      {"verbo", 0, 0},       // abbreviates "verbose" alone
      {"vers", 2, 2},        // abbreviates "version" alone
      {"ver", -2, -2},       // verbose, verb and version have different values
      {"col", 3, -2},        // synonyms: ambiguous only without values to compare
      {"colou", 4, 4},       // abbreviates "colour" alone
      {"colour", 4, 4},      // exact
      {"q", 5, 5},           // the last keyword
      {"Verb", -1, -1},      // case-sensitive
      {"verbosely", -1, -1}, // longer than any keyword
      {"x", -1, -1},         // matches nothing
      {"", -2, -2},          // abbreviates every keyword
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(c.with_values, argmatch(c.arg, keywords, values, sizeof *values));
    EXPECT_EQ(c.without_values, argmatch(c.arg, keywords, nullptr, 0));
  }
}

TEST(Argmatch, EmptyArgumentMatchesSoleKeywordOrEqualValues) {
  char const *const one[] = {"only", nullptr};
  EXPECT_EQ(0, argmatch("", one, nullptr, 0));
  char const *const same[] = {"yes", "y", "true", nullptr};
  int const same_values[] = {7, 7, 7};
  EXPECT_EQ(0, argmatch("", same, same_values, sizeof *same_values));
  char const *const none[] = {nullptr};
  EXPECT_EQ(-1, argmatch("x", none, nullptr, 0));
}

TEST(Argmatch, ValidKeywordsGroupedByValue) {
  EXPECT_EQ("Valid arguments are:\n"
            "  - 'verbose'\n"
            "  - 'verb'\n"
            "  - 'version'\n"
            "  - 'color', 'colour'\n"
            "  - 'quiet'\n",
            capture_stderr([] { argmatch_valid(keywords, values, sizeof *values); }));
  // Equal values that are not neighbours start lines of their own.
  char const *const mixed[] = {"a", "b", "c", "d", nullptr};
  int const mixed_values[] = {0, 0, 1, 0};
  EXPECT_EQ("Valid arguments are:\n  - 'a', 'b'\n  - 'c'\n  - 'd'\n",
            capture_stderr([&] { argmatch_valid(mixed, mixed_values, sizeof *mixed_values); }));
  EXPECT_EQ("Valid arguments are:\n  - 'color'\n  - 'colour'\n  - 'quiet'\n",
            capture_stderr([] { argmatch_valid(keywords + 3, nullptr, 0); }));
}

TEST(Argmatch, InvalidAndAmbiguousReports) {
  program_name = "PROG";
  EXPECT_EQ("PROG: invalid argument 'x' for 'mode'\n",
            capture_stderr([] { argmatch_invalid("mode", "x", -1); }));
  EXPECT_EQ("PROG: ambiguous argument 'ver' for '--mode'\n",
            capture_stderr([] { argmatch_invalid("--mode", "ver", -2); }));
}

// Matches a death test's standard error as a whole, not as a regular expression.
::testing::Matcher<std::string const &> whole_output(std::string const &text) {
  return ::testing::Matcher<std::string const &>(text);
}

void exit_with_three() {
  exit(3);
}

TEST(ArgmatchDeathTest, FailedMatchReportsListsAndCallsExitFunction) {
  program_name = "PROG";
  char const *const small[] = {"on", "off", "one", nullptr};
  int const small_values[] = {1, 0, 1};
  EXPECT_EQ(1, __xargmatch_internal("switch", "of", small, small_values, sizeof *small_values,
                                    exit_with_three));
  EXPECT_EQ(0, __xargmatch_internal("switch", "on", small, small_values, sizeof *small_values,
                                    exit_with_three));
  EXPECT_EXIT(__xargmatch_internal("switch", "o", small, small_values, sizeof *small_values,
                                   exit_with_three),
              ::testing::ExitedWithCode(3),
              whole_output("PROG: ambiguous argument 'o' for 'switch'\n"
                           "Valid arguments are:\n  - 'on'\n  - 'off'\n  - 'one'\n"));
  // The default exit function ends the process with the library's failure status.
  EXPECT_EXIT(
      __xargmatch_internal("switch", "up", small, small_values, sizeof *small_values, argmatch_die),
      ::testing::ExitedWithCode(1),
      whole_output("PROG: invalid argument 'up' for 'switch'\n"
                   "Valid arguments are:\n  - 'on'\n  - 'off'\n  - 'one'\n"));
}

} // namespace
