// Hidden names and the one loop that takes a free one.
#include "hidden-name.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/random.h>
#include <vector>

#include "wrap.h"

namespace {

// The host's random bytes fail with this error while it is not 0.
int random_error = 0;

} // namespace

VANTLE_WRAP(ssize_t, getrandom, (void *buf, size_t n, unsigned flags)) {
  if (random_error != 0) {
    errno = random_error;
    return -1;
  }
  return __real_getrandom(buf, n, flags);
}

namespace {

TEST(HiddenName, names_are_a_dot_and_unpredictable_characters_that_differ) {
  name_source names;
  std::vector<std::string> seen;
  // More names than one batch of random bytes makes.
  for (int i = 0; i < 200; i++) {
    char *name = new_hidden_name(&names);
    ASSERT_NE(name, nullptr);
    seen.emplace_back(name);
    free(name);
    std::string const &s = seen.back();
    SCOPED_TRACE(s);
    ASSERT_EQ(s.size(), 13u);
    EXPECT_EQ(s[0], '.');
    // Characters a name may hold anywhere, that no shell or option parser reads.
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1),
        std::string::npos);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(HiddenName, no_random_bytes_no_name) {
  name_source names;
  random_error = EIO;
  char *name = new_hidden_name(&names);
  int const error = errno;
  bool tried = false;
  char *taken = take_hidden_name(
      &names, [&](char const *) { tried = true; }, [&](char const *) { return tried = true; },
      [&](char const *) { tried = true; });
  int const take_error = errno;
  random_error = 0;
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(taken, nullptr);
  EXPECT_EQ(take_error, EIO);
  EXPECT_FALSE(tried) << "something was attempted without a name";
  free(name);
  free(taken);
}

// What the loop did, one line for each call it made: "arm N", "try N", "disarm N", N
// counting the distinct names in the order they were drawn.
struct Trace {
  std::vector<std::string> names;
  std::vector<std::string> calls;
  std::string log(char const *what, char const *name) {
    auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end())
      at = names.insert(at, name);
    return std::string(what) + " " + std::to_string(at - names.begin());
  }
};

// Each attempt ends as its row says (0: the name is taken), the last entry standing for
// every later attempt; DISARM clobbers errno, as a call might.
TEST(HiddenName, loop_tries_fresh_names_while_they_are_taken_and_stops_at_anything_else) {
  struct Case {
    char const *what;
    std::vector<int> outcomes; // 0: made; else the attempt's errno
    int tries;                 // attempts made
    int error;                 // errno of a null result; 0 when a name is taken
  };
  Case const cases[] = {
      {"first_name_free", {0}, 1, 0},
      {"taken_twice", {EEXIST, EEXIST, 0}, 3, 0},
      {"refused_after_a_taken_one", {EEXIST, EACCES}, 2, EACCES},
      {"taken_at_every_try", {EEXIST}, HIDDEN_NAME_TRIES, EEXIST},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    name_source names;
    Trace t;
    int attempts = 0;
    char *name = take_hidden_name(
        &names, [&](char const *n) { t.calls.push_back(t.log("arm", n)); },
        [&](char const *n) {
          t.calls.push_back(t.log("try", n));
          size_t const i = std::min<size_t>(attempts++, c.outcomes.size() - 1);
          errno = c.outcomes[i];
          return c.outcomes[i] == 0;
        },
        [&](char const *n) {
          t.calls.push_back(t.log("disarm", n));
          errno = EBADF;
        });
    int const error = errno;
    std::vector<std::string> expected;
    for (int i = 0; i < c.tries; i++) {
      expected.push_back("arm " + std::to_string(i));
      expected.push_back("try " + std::to_string(i));
      if (i + 1 < c.tries || c.error != 0)
        expected.push_back("disarm " + std::to_string(i));
    }
    EXPECT_EQ(t.calls, expected);
    if (c.error == 0) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), t.names.back()) << "not the name last attempted";
    } else {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(error, c.error);
    }
    free(name);
  }
}

} // namespace
