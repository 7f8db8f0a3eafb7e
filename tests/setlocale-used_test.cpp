#include "setlocale-used.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "gettext.h"
#include "test-support.h"

namespace {

std::map<std::string, std::string> fake_env;

char const *fake_get(char const *name) {
  auto it = fake_env.find(name);
  return it == fake_env.end() ? nullptr : it->second.c_str();
}

TEST(LocaleEnvName, all_then_the_category_then_lang_then_c) {
  struct {
    std::map<std::string, std::string> env;
    char const *expected;
  } const cases[] = {
      {{}, "C"},
      {{{"LANG", "de_DE.UTF-8"}}, "de_DE.UTF-8"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}}, "en_US.UTF-8"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "en_US.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, "C.UTF-8"},
      // Empty values count as unset.
      {{{"LANG", "de_DE.UTF-8"}, {"LC_TIME", ""}, {"LC_ALL", ""}}, "de_DE.UTF-8"},
      {{{"LANG", ""}}, "C"},
      // Another category's variable plays no part.
      {{{"LC_CTYPE", "C.UTF-8"}}, "C"},
  };
  for (auto const &c : cases) {
    fake_env = c.env;
    EXPECT_STREQ(locale_env_name("LC_TIME", fake_get), c.expected);
  }
}

// The names the categories have after setting the locale in a fresh process.
struct Names {
  char ctype[64], messages[64], time[64];
};

Names names_after(std::map<std::string, std::string> const &env, bool lean) {
  return test_support::in_child([&] {
    clearenv();
    for (auto const &[k, v] : env)
      setenv(k.c_str(), v.c_str(), 1);
    if (lean)
      setlocale_used();
    else
      setlocale(LC_ALL, "");
    Names n{};
    strncpy(n.ctype, setlocale(LC_CTYPE, nullptr), sizeof n.ctype - 1);
    strncpy(n.messages, setlocale(LC_MESSAGES, nullptr), sizeof n.messages - 1);
    strncpy(n.time, setlocale(LC_TIME, nullptr), sizeof n.time - 1);
    return n;
  });
}

TEST(SetlocaleUsed, used_categories_end_as_with_all_and_the_rest_stay_unloaded) {
  if (names_after({{"LANG", "C.UTF-8"}}, false).ctype != std::string("C.UTF-8"))
    GTEST_SKIP() << "the C.UTF-8 locale is not installed";
  struct {
    std::map<std::string, std::string> env;
    bool others_unloaded; // the unused categories were left in the C locale
  } const cases[] = {
      {{{"LANG", "C.UTF-8"}}, true},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "xx_NOWHERE"}}, true},
      {{{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}, true},
      {{{"LANG", "C.UTF-8"}, {"LC_TIME", "POSIX"}}, true},
      // A category that cannot be loaded makes the whole setting fail: all stays C.
      {{{"LANG", "C.UTF-8"}, {"LC_TIME", "xx_NOWHERE"}}, false},
      {{{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "xx_NOWHERE"}}, false},
      {{{"LANG", "xx_NOWHERE"}, {"LC_CTYPE", "C.UTF-8"}}, false},
  };
  for (auto const &c : cases) {
    std::string what;
    for (auto const &[k, v] : c.env)
      what += k + "=" + v + " ";
    SCOPED_TRACE(what);
    Names const all = names_after(c.env, false), used = names_after(c.env, true);
    EXPECT_STREQ(used.ctype, all.ctype);
    EXPECT_STREQ(used.messages, all.messages);
    if (c.others_unloaded)
      EXPECT_STREQ(used.time, "C");
    else
      EXPECT_STREQ(used.time, all.time);
  }
}

// The first text of a run loads the locale, which looks for files that may be missing; the
// failure being reported must still be the one in errno afterwards.
TEST(UseLocale, deferred_loading_and_lookup_keep_errno) {
  struct Seen {
    int after_load, after_lookup;
    char messages[64];
  };
  for (char const *lang : {"C.UTF-8", "xx_NOWHERE", "de_DE.UTF-8"}) {
    SCOPED_TRACE(lang);
    Seen const seen = test_support::in_child([&] {
      clearenv();
      setenv("LANG", lang, 1);
      bindtextdomain("vantle-test-none", "/nonexistent/locale");
      textdomain("vantle-test-none");
      setlocale_deferred();
      Seen s{};
      errno = ENOTDIR;
      use_locale();
      s.after_load = errno;
      errno = EXDEV;
      (void)_("a text without a catalogue");
      s.after_lookup = errno;
      strncpy(s.messages, setlocale(LC_MESSAGES, nullptr), sizeof s.messages - 1);
      return s;
    });
    EXPECT_EQ(seen.after_load, ENOTDIR);
    EXPECT_EQ(seen.after_lookup, EXDEV);
    // The locale was loaded (or, for a locale the machine lacks, found missing).
    EXPECT_TRUE(strcmp(seen.messages, lang) == 0 || strcmp(seen.messages, "C") == 0)
        << seen.messages;
  }
}

} // namespace
