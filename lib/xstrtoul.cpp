#include "xstrtoul.h"

#include <cerrno>
#include <cstdlib>

#include "diagnostics.h"

namespace {

// isspace in the C locale, whatever locale the program has set.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

strtol_error xstrtoul(char const *s, char **ptr, int strtol_base, unsigned long *val,
                      char const *valid_suffixes) {
  affirm("lib/xstrtoul", 0 <= strtol_base && strtol_base <= 36);
  affirm("lib/xstrtoul", valid_suffixes == nullptr);

  // strtoul would negate a leading minus sign and report success.
  char const *q = s;
  while (is_c_space(*q))
    q++;
  if (*q == '-')
    return LONGINT_INVALID;

  char *end;
  errno = 0;
  unsigned long const tmp = strtoul(s, &end, strtol_base);
  if (ptr != nullptr)
    *ptr = end;
  if (end == s)
    return LONGINT_INVALID;

  strtol_error err = LONGINT_OK;
  if (errno != 0) {
    if (errno != ERANGE)
      return LONGINT_INVALID;
    err = LONGINT_OVERFLOW;
  }
  *val = tmp;
  return err;
}
