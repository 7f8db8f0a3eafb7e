#include "setlocale-used.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

// The categories the program never consults, by their variables.
static constexpr char const *unused_categories[] = {
    "LC_NUMERIC", "LC_TIME",    "LC_COLLATE",   "LC_MONETARY",    "LC_PAPER",
    "LC_NAME",    "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
};

char const *locale_env_name(char const *category_var, char const *(*get)(char const *)) {
  char const *const vars[] = {"LC_ALL", category_var, "LANG"};
  for (char const *var : vars) {
    char const *value = get(var);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return "C";
}

static char const *get_env(char const *name) {
  return getenv(name);
}

void setlocale_used() {
  char const *const ctype = locale_env_name("LC_CTYPE", get_env);
  char const *const messages = locale_env_name("LC_MESSAGES", get_env);
  // A locale that loaded for a used category loads for the others too, and the C locale
  // always does; any other name could fail, which would make the whole setting fail.
  bool lean = true;
  for (char const *var : unused_categories) {
    char const *name = locale_env_name(var, get_env);
    if (strcmp(name, ctype) != 0 && strcmp(name, messages) != 0 && strcmp(name, "C") != 0 &&
        strcmp(name, "POSIX") != 0)
      lean = false;
  }
  if (lean && setlocale(LC_CTYPE, "") != nullptr && setlocale(LC_MESSAGES, "") != nullptr)
    return;
  // A failed setting changes nothing, so a half-made lean one is undone first.
  setlocale(LC_ALL, "C");
  setlocale(LC_ALL, "");
}

static bool locale_pending;

void setlocale_deferred() {
  locale_pending = true;
}

void use_locale() {
  if (locale_pending) {
    // The first text of a run usually reports a failure whose errno is still to be read,
    // and loading a locale leaves the errno of the files it looked for and did not find.
    int const saved_errno = errno;
    locale_pending = false;
    setlocale_used();
    errno = saved_errno;
  }
}
