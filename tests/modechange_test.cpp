/*
 * Checks from tables how mode texts are parsed and applied. mode_compile turns a text into a list
 * of changes, or null when the text is invalid, and mode_adjust applies that list to a starting
 * mode, for a file or a directory and under a mask. It returns the new mode and can also report
 * which bits the text governs. One table starts from zero with no mask, and the other varies the
 * starting mode, the kind and the mask.
 */
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "modechange.h"

namespace {

// The list comes from C-style allocation and is released with free, not delete.
struct free_deleter {
  void operator()(mode_change *p) const { free(p); }
};
using compiled = std::unique_ptr<mode_change, free_deleter>;

// Results from a starting mode of 0 and a mask of 0, as the program applies -m.
struct ValidCase {
  char const *text;
  mode_t file_mode;
  mode_t dir_mode;
  // The bits the text has a say in, not those it sets. "755" leaves the set-ID bits of a directory
  // open and gives 01777, "2755" adds 02000 for 03777, and the five digits of "00755" speak for
  // all 07777.
  mode_t dir_mode_bits;
};

constexpr ValidCase valid_cases[] = {
    {"755", 0755, 0755, 01777},
    {"0755", 0755, 0755, 01777},
    {"00755", 0755, 0755, 07777},
    {"2755", 02755, 02755, 03777},
    {"4755", 04755, 04755, 05777},
    {"7777", 07777, 07777, 07777},
    {"07777", 07777, 07777, 07777},
    {"000000007777", 07777, 07777, 07777},
    {"1777", 01777, 01777, 01777},
    {"u=rwx,g+s", 02700, 02700, 02700},
    {"u=rwx,go=rx", 0755, 0755, 01777},
    {"a=rwx", 0777, 0777, 01777},
    {"a=rwxs", 06777, 06777, 07777},
    {"=rwx,g-w", 0757, 0757, 01777},
    {"u=r,u+w", 0600, 0600, 0700},
    {"u+s", 04000, 04000, 04000},
    {"o+t", 01000, 01000, 01000},
    {"+X", 0, 0111, 0111},
    {"a+X", 0, 0111, 0111},
    {"=", 0, 0, 01777},
    {"=755", 0755, 0755, 07777},
    {"+755", 0755, 0755, 0755},
    {"-7", 0, 0, 07},
    {"go=u", 0, 0, 01077},
    {"ug+", 0, 0, 0},
};

TEST(ModeCompile, valid_texts_give_their_modes_from_zero) {
  for (auto const &c : valid_cases) {
    SCOPED_TRACE(std::string("mode \"") + c.text + "\"");
    compiled changes(mode_compile(c.text));
    ASSERT_NE(nullptr, changes);
    // The same compiled list serves the file and the directory in turn, so applying it must not
    // alter it. A null last argument means the bits are not wanted.
    EXPECT_EQ(c.file_mode, mode_adjust(0, false, 0, changes.get(), nullptr));
    mode_t dir_bits = 0123; // must be overwritten
    EXPECT_EQ(c.dir_mode, mode_adjust(0, true, 0, changes.get(), &dir_bits));
    EXPECT_EQ(c.dir_mode_bits, dir_bits);
  }
}

TEST(ModeCompile, invalid_texts_give_null) {
  char const *const invalid[] = {
      "",     "10000",    "077777", "755a", "8",    "u",      ",",    "u+x,",  "u=755",  "=8",
      "g=ur", "u+x,,g+w", "+755+x", "+75a", "u=gx", "a+rw x", "uz+x", "u+x,8", "+70000",
  };
  for (char const *text : invalid) {
    SCOPED_TRACE(std::string("mode \"") + text + "\"");
    compiled changes(mode_compile(text));
    EXPECT_EQ(nullptr, changes);
  }
}

struct AdjustCase {
  char const *text;
  mode_t oldmode;
  bool dir;
  mode_t umask_value;
  mode_t result;
  mode_t mode_bits;
};

// In "go=u" on 0750 the owner's 7 is copied to group and other, giving 0777. In "-w" on 0666 with
// mask 020, the mask shields the group's bit: 0222 less 020 is 0202, and removing that leaves
// 0464.
constexpr AdjustCase adjust_cases[] = {
    // X adds execute only for directories and modes that already have an execute bit.
    {"a+X", 0644, false, 0, 0644, 0},
    {"a+X", 0744, false, 0, 0755, 0111},
    {"a+X", 0600, true, 0, 0711, 0111},
    {"+X", 0700, false, 022, 0711, 0111},
    // Copying a class spreads its current bits over the affected classes.
    {"go=u", 0750, false, 0, 0777, 03077},
    {"o=g", 0754, false, 0, 0755, 01007},
    {"u=o", 0753, false, 0, 0353, 04700},
    {"a-g", 0775, false, 0, 0000, 0777},
    // Clauses without "who" letters respect the mask; explicit letters do not.
    {"=rwx", 0, false, 022, 0755, 07777},
    {"a=rwx", 0, false, 022, 0777, 07777},
    {"-w", 0666, false, 020, 0464, 0202},
    {"u-x", 0755, false, 0, 0655, 0100},
    // File type bits of the starting mode are dropped.
    {"u+x", S_IFREG | 0644, false, 0, 0744, 0100},
    // Directories keep set-ID bits that the text does not name.
    {"755", 06755, true, 0, 06755, 01777},
    {"755", 06755, false, 0, 0755, 07777},
    {"00755", 02755, true, 0, 0755, 07777},
    {"u=rwx,go=rx", 06700, true, 0, 06755, 01777},
    {"g-s", 06755, true, 0, 04755, 02000},
    {"=755", 02700, true, 0, 0755, 07777},
};

TEST(ModeAdjust, starting_mode_and_mask_change_the_result) {
  for (auto const &c : adjust_cases) {
    char trace[64];
    // Spells out the whole case, since the same text appears in several rows with different
    // starting points.
    snprintf(trace, sizeof trace, "mode \"%s\" on %s 0%o, umask 0%o", c.text,
             c.dir ? "directory" : "file", static_cast<unsigned>(c.oldmode),
             static_cast<unsigned>(c.umask_value));
    SCOPED_TRACE(trace);
    compiled changes(mode_compile(c.text));
    ASSERT_NE(nullptr, changes);
    mode_t bits = 0;
    EXPECT_EQ(c.result, mode_adjust(c.oldmode, c.dir, c.umask_value, changes.get(), &bits));
    EXPECT_EQ(c.mode_bits, bits);
  }
}

} // namespace
