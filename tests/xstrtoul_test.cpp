/*
 * Checks xstrtoul through its three outputs: the result code, the stored value and the end
 * pointer. A table drives the base 0 conversions, and shorter tests cover negative input, explicit
 * bases and the arguments that abort the process. Where nothing may be stored, the value is preset
 * to a sentinel and must still hold it after the call.
 */
#include <climits>
#include <gtest/gtest.h>
#include <string>

#include "xstrtoul.h"

namespace {

// Differs from every value the tests expect to be converted, so finding it afterwards means
// nothing was stored.
constexpr unsigned long untouched = 0xdeadUL;

struct ParseCase {
  char const *text;
  strtol_error result;
  unsigned long value; // untouched when nothing may be stored
  // Counted from the start of text, including white space, sign and prefix: " 42" gives 3. Without
  // a number it is 0, even if blanks could have been skipped.
  size_t consumed;     // where the end pointer lands
};

// Base 0 takes the base from the prefix: 0x1F is 16 + 15 = 31 and 017 is 8 + 7 = 15. Trailing text
// is no error; it only stops the end pointer early. Overflow, unlike invalid input, does store a
// value, ULONG_MAX, and consumes all the digits: 0x10000000000000000 is 2^64, one more than fits.
ParseCase const parse_cases[] = {
    {"1000", LONGINT_OK, 1000, 4},
    {" 42", LONGINT_OK, 42, 3},
    {"\t\n42", LONGINT_OK, 42, 4},
    {"+42", LONGINT_OK, 42, 3},
    {"0", LONGINT_OK, 0, 1},
    {"0x1F", LONGINT_OK, 31, 4},
    {"0X1f", LONGINT_OK, 31, 4},
    {"017", LONGINT_OK, 15, 3},
    {"0x", LONGINT_OK, 0, 1},  // a prefix without digits is just the 0
    {"019", LONGINT_OK, 1, 2}, // octal stops at the 9
    {"123abc", LONGINT_OK, 123, 3},
    {"65534 ", LONGINT_OK, 65534, 5},
    {"18446744073709551615", LONGINT_OK, ULONG_MAX, 20},
    {"99999999999999999999", LONGINT_OVERFLOW, ULONG_MAX, 20},
    {"0x10000000000000000", LONGINT_OVERFLOW, ULONG_MAX, 19},
    {"abc", LONGINT_INVALID, untouched, 0},
    {"", LONGINT_INVALID, untouched, 0},
    {"  ", LONGINT_INVALID, untouched, 0},
    {"+", LONGINT_INVALID, untouched, 0},
    {"x1", LONGINT_INVALID, untouched, 0},
};

static_assert(sizeof(unsigned long) == 8, "the overflow rows assume a 64-bit unsigned long");

TEST(Xstrtoul, base_zero_classifies_and_converts) {
  for (auto const &c : parse_cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    unsigned long value = untouched;
    char *end = nullptr;
    EXPECT_EQ(c.result, xstrtoul(c.text, &end, 0, &value, nullptr));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.text + c.consumed, end);

    // The end pointer is optional: passing null must change neither the result nor the value.
    unsigned long again = untouched;
    EXPECT_EQ(c.result, xstrtoul(c.text, nullptr, 0, &again, nullptr));
    EXPECT_EQ(c.value, again);
  }
}

TEST(Xstrtoul, negative_numbers_are_refused_without_storing) {
  // The sign alone decides, even after white space: -0 is refused although its value is zero, and
  // the long number is invalid, not an overflow.
  for (char const *text : {"-1", "  -1", "\t-0", "-99999999999999999999", "-"}) {
    SCOPED_TRACE(std::string("text \"") + text + "\"");
    unsigned long value = untouched;
    EXPECT_EQ(LONGINT_INVALID, xstrtoul(text, nullptr, 0, &value, nullptr));
    EXPECT_EQ(untouched, value);
  }
}

TEST(Xstrtoul, explicit_bases_convert) {
  unsigned long value = 0;
  // With base 10 the leading zero has no meaning, so this is 17 and not the 15 that base 0 gives.
  EXPECT_EQ(LONGINT_OK, xstrtoul("017", nullptr, 10, &value, nullptr));
  EXPECT_EQ(17UL, value);
  EXPECT_EQ(LONGINT_OK, xstrtoul("ff", nullptr, 16, &value, nullptr));
  EXPECT_EQ(255UL, value);
  EXPECT_EQ(LONGINT_OK, xstrtoul("zz", nullptr, 36, &value, nullptr));
  EXPECT_EQ(35UL * 36 + 35, value);
  value = untouched;
  // The digits of base 2 are 0 and 1, so no number starts here.
  EXPECT_EQ(LONGINT_INVALID, xstrtoul("2", nullptr, 2, &value, nullptr));
  EXPECT_EQ(untouched, value);
}

TEST(XstrtoulDeathTest, base_out_of_range_is_an_assertion) {
  unsigned long value;
  // EXPECT_DEATH runs the call in a child process and matches its error output, so the abort does
  // not end the test run. 37 and -1 lie just outside the accepted range.
  EXPECT_DEATH((void)xstrtoul("1", nullptr, 37, &value, nullptr),
               "lib/xstrtoul: Assertion `0 <= strtol_base && strtol_base <= 36' failed\\.");
  EXPECT_DEATH((void)xstrtoul("1", nullptr, -1, &value, nullptr),
               "Assertion `0 <= strtol_base && strtol_base <= 36' failed");
}

TEST(XstrtoulDeathTest, suffix_list_is_an_assertion) {
  unsigned long value;
  EXPECT_DEATH((void)xstrtoul("1k", nullptr, 0, &value, "kM"),
               "lib/xstrtoul: Assertion `valid_suffixes == nullptr' failed\\.");
}

} // namespace
