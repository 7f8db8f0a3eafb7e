/*
 * Checks quoted text byte for byte under the C locale, two multibyte locales and a translated
 * message catalogue, then checks the buffers that hold the results. The quoting marks depend on
 * process-wide locale and gettext state, so scope objects set that state before a test quotes
 * anything and put it back on leaving. Tables of examples go through quote, which writes to slot
 * 0, while lower-level calls check sizes, flags and explicit lengths. Slots keep their size for
 * the life of the process, so the growth checks run in a new process, where the starting sizes are
 * known.
 */
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libintl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quotearg-internal.h"
#include "quotearg.h"
#include "test-support.h"

namespace {

// Switches LC_ALL for one test and puts the previous locale back.
class locale_scope {
public:
  // The old name is copied into a string before the locale changes, because a later setlocale call
  // may overwrite the storage that the returned pointer refers to.
  explicit locale_scope(char const *name) : saved_(setlocale(LC_ALL, nullptr)) {
    // A locale that is not installed gives null and leaves the current one in force, so a test can
    // look at ok() and skip with nothing disturbed.
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~locale_scope() { setlocale(LC_ALL, saved_.c_str()); }
  locale_scope(locale_scope const &) = delete;
  locale_scope &operator=(locale_scope const &) = delete;
  bool ok() const { return ok_; }

private:
  std::string saved_;
  bool ok_;
};

struct example {
  char const *name; // what the row shows, for failure messages
  std::string arg;
  std::string quoted;
};

// Arguments go through c_str(), so a row cannot test an embedded NUL; the explicit-length calls
// further down do that.
void expect_quotes(std::vector<example> const &rows) {
  for (auto const &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.quoted, quote(row.arg.c_str()));
  }
}

// UTF-8 marks, U+2018 and U+2019.
#define LQ "\xe2\x80\x98"
// As literals the marks join their neighbours at compile time. Escapes are read before the
// joining, so in RQ "b" the letter b does not extend the hexadecimal escape \x99.
#define RQ "\xe2\x80\x99"

TEST(QuoteCLocale, apostrophes_enclose_and_escapes_show_unprintable_bytes) {
  locale_scope c("C");
  ASSERT_TRUE(c.ok());
  // Bytes without a letter escape come out as exactly three octal digits: 233 is 351 in octal, and
  // 6 is padded to 006. The fixed width keeps a digit that follows from being read as part of the
  // escape.
  expect_quotes({
      {"plain", "foo", "'foo'"},
      {"space kept", "a b", "'a b'"},
      {"closing mark escaped", "it's", "'it\\'s'"},
      {"backslash doubled", "a\\b", "'a\\\\b'"},
      {"newline", "a\nb", "'a\\nb'"},
      {"byte 1", "a\001b", "'a\\001b'"},
      {"byte 233", "\351", "'\\351'"},
      {"empty", "", "''"},
      {"letter escapes", "\a\b\f\n\r\t\v", "'\\a\\b\\f\\n\\r\\t\\v'"},
      {"other controls", "\037\016\006", "'\\037\\016\\006'"},
      {"delete and 255", "\177\377", "'\\177\\377'"},
      {"shell characters and at", "$x;`@*\"", "'$x;`@*\"'"},
  });
}

TEST(QuoteCLocale, both_marks_are_apostrophes) {
  locale_scope c("C");
  ASSERT_TRUE(c.ok());
  // The backquote asks for the opening mark and the apostrophe for the closing one; without a
  // translation in this locale, both requests give an apostrophe.
  EXPECT_STREQ("'", gettext_quote("`", locale_quoting_style));
  EXPECT_STREQ("'", gettext_quote("'", locale_quoting_style));
}

TEST(QuoteUtf8Locale, curly_marks_and_whole_characters) {
  locale_scope utf8("C.UTF-8");
  if (!utf8.ok())
    GTEST_SKIP() << "the C.UTF-8 locale is not available";
  // Only the closing mark needs a backslash, one before its whole three-byte character, since an
  // opening mark cannot end the quotation. Bytes that form no character are escaped one by one,
  // and scanning resumes right after them: in \xe2\x80x the x survives. U+0085 is a valid
  // character but a control, so both of its bytes are shown in octal.
  expect_quotes({
      {"plain", "foo", LQ "foo" RQ},
      {"apostrophe kept", "it's", LQ "it's" RQ},
      {"two-byte character kept", "caf\xc3\xa9", LQ "caf\xc3\xa9" RQ},
      {"opening mark kept", "a" LQ "b", LQ "a" LQ "b" RQ},
      {"closing mark escaped", "a" RQ "b", LQ "a\\" RQ "b" RQ},
      {"lone 255", "\xff", LQ "\\377" RQ},
      {"truncated at end", "a\xc3", LQ "a\\303" RQ},
      {"truncated three-byte at end", "\xe2\x80", LQ "\\342\\200" RQ},
      {"broken in the middle", "\xe2\x80x", LQ "\\342\\200x" RQ},
      {"U+0085 not printable", "\xc2\x85", LQ "\\302\\205" RQ},
      {"backslash and newline", "\\\n", LQ "\\\\\\n" RQ},
  });
}

TEST(QuoteGb18030Locale, marks_are_those_of_the_encoding) {
  locale_scope gb("zh_CN.GB18030");
  if (!gb.ok())
    GTEST_SKIP() << "the zh_CN.GB18030 locale is not installed";
  // The marks are two bytes each here. The literals are split after a mark because letters such as
  // f, a and b are hexadecimal digits and would otherwise be taken into the escape before them.
  expect_quotes({
      {"plain", "foo",
       "\xa1\xae"
       "foo\xa1\xaf"},
      {"closing mark escaped",
       "a\xa1\xaf"
       "b",
       "\xa1\xae"
       "a\\\xa1\xaf"
       "b\xa1\xaf"},
      {"two-byte character kept", "\xd6\xd0", "\xa1\xae\xd6\xd0\xa1\xaf"},
      {"apostrophe kept", "it's",
       "\xa1\xae"
       "it's\xa1\xaf"},
      {"lone 255", "\xff", "\xa1\xae\\377\xa1\xaf"},
  });
}

// A message catalogue in the binary format, built here so that no compiler of
// catalogues is needed. PAIRS must be sorted by original string.
std::string catalogue(std::vector<std::pair<std::string, std::string>> const &pairs) {
  // Lookup is a binary search over the originals, hence the sorted input. The header is seven
  // 4-byte words, so the first table starts at byte 28, and each table row takes 8 bytes. With two
  // pairs the translations' table starts at 44 and the strings at 60.
  uint32_t const n = pairs.size();
  uint32_t const orig_table = 28, trans_table = orig_table + 8 * n;
  uint32_t const header[7] = {0x950412de, 0, n, orig_table, trans_table, 0, trans_table + 8 * n};
  std::string tables, strings;
  uint32_t offset = header[6];
  // A row holds the length without the NUL, yet the NUL is stored too, so the offset advances by
  // one more than the length. For the pairs used below, the strings start at 60, 62, 64 and 67.
  auto add = [&](std::string const &s) {
    uint32_t const entry[2] = {static_cast<uint32_t>(s.size()), offset};
    tables.append(reinterpret_cast<char const *>(entry), sizeof entry);
    strings.append(s.c_str(), s.size() + 1);
    offset += s.size() + 1;
  };
  // The originals must all be added before the first translation: both tables grow in one string,
  // and its first n rows are the originals' table.
  for (auto const &p : pairs)
    add(p.first);
  for (auto const &p : pairs)
    add(p.second);
  return std::string(reinterpret_cast<char const *>(header), sizeof header) + tables + strings;
}

// A text domain bound to a scratch directory that holds a catalogue for the current
// LC_MESSAGES locale; the previous domain and LANGUAGE come back afterwards.
class translated_marks {
public:
  // Needs the target locale to be in force already, as its name becomes part of the path. An early
  // return leaves ok_ false and the process's gettext settings untouched.
  explicit translated_marks(std::string const &mo) {
    dir_ = test_support::make_scratch_dir("quotearg_test.");
    if (dir_.empty())
      return;
    // gettext looks for the file under the bound directory as locale, LC_MESSAGES, then the domain
    // name with .mo, so both levels have to be made.
    std::string const locale_dir = dir_ + "/" + setlocale(LC_MESSAGES, nullptr);
    std::string const messages_dir = locale_dir + "/LC_MESSAGES";
    std::string const file = messages_dir + "/" + domain + ".mo";
    if (mkdir(locale_dir.c_str(), 0700) != 0 || mkdir(messages_dir.c_str(), 0700) != 0)
      return;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
      return;
    bool written = write(fd, mo.data(), mo.size()) == static_cast<ssize_t>(mo.size());
    // close comes first in the condition so that the descriptor is released after a short write as
    // well.
    if (close(fd) != 0 || !written)
      return;
    // LANGUAGE takes precedence over the locale's name in a lookup and would lead gettext to
    // another directory. Its value is copied before the variable is removed.
    if (char const *language = getenv("LANGUAGE")) {
      saved_language_ = language;
      had_language_ = true;
      unsetenv("LANGUAGE");
    }
    // A null argument only asks for the current domain; the answer has to be kept before
    // textdomain(domain) replaces it.
    saved_domain_ = textdomain(nullptr);
    bindtextdomain(domain, dir_.c_str());
    textdomain(domain);
    ok_ = true;
  }
  ~translated_marks() {
    // The domain and LANGUAGE are changed only on the path that sets ok_, so only then is there
    // something to put back. The directory may exist without that and is removed separately.
    if (ok_) {
      textdomain(saved_domain_.c_str());
      if (had_language_)
        setenv("LANGUAGE", saved_language_.c_str(), 1);
    }
    if (!dir_.empty()) {
      EXPECT_TRUE(test_support::remove_scratch_dir(dir_)) << dir_;
    }
  }
  translated_marks(translated_marks const &) = delete;
  translated_marks &operator=(translated_marks const &) = delete;
  bool ok() const { return ok_; }

private:
  static constexpr char const *domain = "quotearg-test";
  std::string dir_, saved_domain_, saved_language_;
  bool had_language_ = false;
  bool ok_ = false;
};

TEST(QuoteTranslatedMarks, catalogue_marks_replace_the_defaults_and_are_escaped) {
  // The C locale never consults catalogues, so a UTF-8 one carries the translation.
  locale_scope utf8("C.UTF-8");
  if (!utf8.ok())
    GTEST_SKIP() << "the C.UTF-8 locale is not available";
  // Sorted as the catalogue requires: the apostrophe is byte 39 and the backquote byte 96. The
  // object is declared after the locale scope, so it is also undone before it.
  translated_marks marks(catalogue({{"'", ">>"}, {"`", "<<"}}));
  ASSERT_TRUE(marks.ok());
  // Stops here if the lookup failed, since the rows below would then all fail for a reason
  // unrelated to quoting.
  ASSERT_STREQ(">>", gettext("'")) << "the catalogue was not loaded";
  EXPECT_STREQ("<<", gettext_quote("`", locale_quoting_style));
  // The closing mark is searched for at every byte. In a>>> the first and second > each begin a >>
  // and get a backslash, the third does not; the real closing mark then follows.
  expect_quotes({
      {"plain", "foo", "<<foo>>"},
      {"closing mark escaped at its first byte", "a>>b", "<<a\\>>b>>"},
      {"half a closing mark kept", "a>b", "<<a>b>>"},
      {"overlapping closing marks", "a>>>", "<<a\\>\\>>>>"},
      {"opening mark kept", "<<", "<<<<>>"},
      {"apostrophe kept", "it's", "<<it's>>"},
      {"curly closing mark now plain", RQ, "<<" RQ ">>"},
  });
}

TEST(QuoteBuffer, stores_what_fits_and_measures_the_rest) {
  locale_scope c("C");
  ASSERT_TRUE(c.ok());
  // With no buffer and size 0 the call only measures: three letters and two marks make 5, the NUL
  // not counted.
  EXPECT_EQ(
      5u, quotearg_buffer_restyled(nullptr, 0, "foo", SIZE_MAX, locale_quoting_style, 0, nullptr));
  for (size_t size = 0; size <= 7; ++size) {
    SCOPED_TRACE(size);
    char buf[8];
    // The filler shows which bytes were written, so a write past the given size changes the
    // comparison.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(
        5u, quotearg_buffer_restyled(buf, size, "foo", SIZE_MAX, locale_quoting_style, 0, nullptr));
    // At size 3 the buffer holds 'fo and no NUL; at 5 the full text, still without one; only from
    // 6 on is there room for the terminator.
    std::string expected = std::string("'foo'", size < 5 ? size : 5);
    if (size > 5)
      expected += '\0';
    expected.resize(sizeof buf, '#');
    EXPECT_EQ(expected, std::string(buf, sizeof buf));
  }
}

TEST(QuoteBuffer, extra_set_and_explicit_length_are_honoured) {
  locale_scope c("C");
  ASSERT_TRUE(c.ok());
  char buf[32];
  unsigned int set[8] = {};
  // The set has one bit per byte value in eight 32-bit words. The letter o is 111, so it is bit 15
  // of word 3, and both of its occurrences gain a backslash.
  set['o' / 32] |= 1u << ('o' % 32);
  quotearg_buffer_restyled(buf, sizeof buf, "foo", SIZE_MAX, locale_quoting_style, 0, set);
  EXPECT_STREQ("'f\\o\\o'", buf);

  // A length of SIZE_MAX means that the argument ends at its NUL. With an explicit length the NUL
  // is data, shown as \000, or left out when the flags argument is 1.
  char const with_nul[] = {'a', '\0', 'b'};
  quotearg_buffer_restyled(buf, sizeof buf, with_nul, sizeof with_nul, locale_quoting_style, 0,
                           nullptr);
  EXPECT_STREQ("'a\\000b'", buf);
  quotearg_buffer_restyled(buf, sizeof buf, with_nul, sizeof with_nul, locale_quoting_style, 1,
                           nullptr);
  EXPECT_STREQ("'ab'", buf);
  quotearg_buffer_restyled(buf, sizeof buf, "abc", 2, locale_quoting_style, 0, nullptr);
  EXPECT_STREQ("'ab'", buf);
}

TEST(QuoteSlots, distinct_slots_are_independent_and_slot_zero_is_shared) {
  locale_scope c("C");
  ASSERT_TRUE(c.ok());
  char const *a = quote_n(0, "a");
  char const *b = quote_n(1, "b");
  EXPECT_NE(a, b);
  EXPECT_STREQ("'a'", a);
  EXPECT_STREQ("'b'", b);
  // quote writes to slot 0 and so replaces the text that a points to. A result from a slot holds
  // only until that slot is used again.
  char const *c2 = quote("c");
  EXPECT_EQ(a, c2);
  EXPECT_STREQ("'c'", a);
  EXPECT_STREQ("'b'", b);
  char const *d = quotearg_n_style(0, locale_quoting_style, "d");
  EXPECT_EQ(a, d);
  EXPECT_STREQ("'d'", a);
}

TEST(QuoteSlots, errno_is_preserved) {
  locale_scope utf8("C.UTF-8");
  if (!utf8.ok())
    GTEST_SKIP() << "the C.UTF-8 locale is not available";
  // Long enough to make a slot allocate again after the short arguments, so errno is also checked
  // across a growth.
  std::string const long_name(1000, 'x');
  char const *args[] = {"plain", "\xff", "a\xc3", long_name.c_str()};
  for (int slot = 0; slot < 4; ++slot) {
    for (char const *arg : args) {
      errno = EDOM;
      quote_n(slot + 10, arg);
      EXPECT_EQ(EDOM, errno) << "slot " << slot + 10;
    }
  }
}

// Runs CHECK in a freshly started copy of this test program, whose slots are untouched;
// CHECK returns null on success or what went wrong.
void expect_in_fresh_process(char const *(*check)()) {
  // In this style the child runs the test program anew instead of continuing a fork of it, which
  // would inherit slots that earlier tests had enlarged.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char const *problem = check();
        if (problem != nullptr)
          fprintf(stderr, "%s\n", problem);
        _exit(problem == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The steps build on one another: each expected size depends on the longest result so far, so
// their order matters.
char const *check_slot_zero_growth() {
  if (quotearg_slot_count() != 1 || quotearg_slot_size(0) != 256)
    return "slot 0 did not start as the 256-byte static buffer";
  char const *static_buf = quote("a");
  std::string const fits(253, 'x'); // quoted: 255 bytes and the NUL
  if (quote(fits.c_str()) != static_buf || quotearg_slot_size(0) != 256)
    return "a 255-byte result left the static buffer";
  // One letter more than the last string that fits: 254, two marks and the NUL need 257 bytes, one
  // above the static 256.
  std::string const longer(254, 'y'); // quoted: 256 bytes and the NUL
  char const *grown = quote(longer.c_str());
  if (grown == static_buf)
    return "a 256-byte result stayed in the static buffer";
  if (quotearg_slot_size(0) != 257)
    return "the new buffer is not exactly the needed size";
  if (std::string(grown) != "'" + longer + "'")
    return "the grown result is wrong";
  std::string const longest(400, 'z');
  char const *regrown = quote(longest.c_str());
  if (quotearg_slot_size(0) != 403 || std::string(regrown) != "'" + longest + "'")
    return "a second growth went wrong";
  // Buffers grow but do not shrink, so the 403 bytes from 400 letters, two marks and the NUL stay
  // in use for a three-character result.
  char const *shrunk = quote("b");
  if (shrunk != regrown || quotearg_slot_size(0) != 403 || std::string(shrunk) != "'b'")
    return "a short result after a long one did not reuse the grown buffer";
  return nullptr;
}

TEST(QuoteSlots, slot_zero_moves_to_an_exact_buffer_past_its_static_one) {
  expect_in_fresh_process(check_slot_zero_growth);
}

char const *check_slot_array_growth() {
  char const *zero = quote("zero");
  // Asking for slot 5 has to create slots 0 to 5. Those between stay at size 0 until they are used
  // themselves.
  char const *five = quote_n(5, "a");
  if (quotearg_slot_count() != 6)
    return "quote_n(5) did not make exactly 6 slots";
  for (unsigned n = 1; n <= 4; ++n)
    if (quotearg_slot_size(n) != 0)
      return "a slot below 5 got a buffer";
  if (quotearg_slot_size(5) != 4 || std::string(five) != "'a'")
    return "slot 5 does not hold exactly its result";
  // Growing replaces the array of slot records, and slot 0's record must carry its static buffer
  // over.
  if (quotearg_slot_size(0) != 256 || quote("z") != zero)
    return "slot 0 lost its static buffer in the move";
  quote_n(8, "b");
  if (quotearg_slot_count() != 9 || quotearg_slot_size(6) != 0 || quotearg_slot_size(7) != 0)
    return "the second growth is wrong";
  // Only the records may move when the array grows; the pointer returned for slot 5 must still
  // lead to its text.
  if (std::string(five) != "'a'" || quotearg_slot_size(5) != 4)
    return "slot 5 changed when the array grew";
  return nullptr;
}

TEST(QuoteSlots, high_slot_grows_the_array_and_leaves_lower_slots_empty) {
  expect_in_fresh_process(check_slot_array_growth);
}

// Each call aborts, so each runs in a child process. The suite name ending in DeathTest makes
// GoogleTest run it ahead of the other suites.
TEST(QuoteDeathTest, negative_slot_aborts) {
  EXPECT_EXIT(quote_n(-1, "x"), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(quotearg_n_style(-3, locale_quoting_style, "x"), testing::KilledBySignal(SIGABRT),
              "");
}

} // namespace
