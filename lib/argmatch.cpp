/*
 * Resolves a keyword or its abbreviation to an index in a null-terminated list, and turns a failed
 * match into diagnostics and an exit. The matcher prints nothing and encodes failure as a negative
 * result, which the wrapper hands to the reporter before listing the accepted keywords and calling
 * the supplied exit function. Values are compared as raw bytes, so their array must run parallel
 * to the keywords.
 */
#include "argmatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "exitfail.h"
#include "gettext.h"
#include "quotearg.h"

namespace {

void exit_with_failure() {
  exit(exit_failure);
}

// The value of keyword I, or null when there are no values.
char const *value_of(void const *vallist, size_t valsize, size_t i) {
  return vallist ? static_cast<char const *>(vallist) + i * valsize : nullptr;
}

} // namespace

void (*argmatch_die)(void) = exit_with_failure;

ptrdiff_t argmatch(char const *arg, char const *const *arglist, void const *vallist,
                   size_t valsize) {
  size_t arglen = strlen(arg);
  ptrdiff_t matchind = -1;
  bool ambiguous = false;

  // An ambiguity does not end the scan, because a later exact match still wins. An empty ARG is a
  // prefix of every keyword.
  for (size_t i = 0; arglist[i]; i++) {
    if (strncmp(arglist[i], arg, arglen) != 0)
      continue;
    if (strlen(arglist[i]) == arglen)
      return static_cast<ptrdiff_t>(i);
    // The first abbreviated keyword stands for its synonyms: "n" against "none" and "nil" gives 0
    // if their values are equal, else -2.
    if (matchind == -1)
      matchind = static_cast<ptrdiff_t>(i);
    else if (vallist == nullptr || memcmp(value_of(vallist, valsize, static_cast<size_t>(matchind)),
                                          value_of(vallist, valsize, i), valsize) != 0)
      ambiguous = true;
  }
  return ambiguous ? -2 : matchind;
}

void argmatch_invalid(char const *context, char const *value, ptrdiff_t problem) {
  char const *format =
      problem == -1 ? _("invalid argument %s for %s") : _("ambiguous argument %s for %s");
  error(0, 0, format, quotearg_n_style(0, locale_quoting_style, value), quote_n(1, context));
}

void argmatch_valid(char const *const *arglist, void const *vallist, size_t valsize) {
  char const *last_val = nullptr;

  fputs(_("Valid arguments are:"), stderr);
  for (size_t i = 0; arglist[i]; i++) {
    char const *val = value_of(vallist, valsize, i);
    // Only neighbours are compared, so synonyms must be adjacent in ARGLIST to share a line.
    if (i == 0 || vallist == nullptr || memcmp(last_val, val, valsize) != 0) {
      fprintf(stderr, "\n  - %s", quote(arglist[i]));
      last_val = val;
    } else {
      fprintf(stderr, ", %s", quote(arglist[i]));
    }
  }
  putc('\n', stderr);
}

ptrdiff_t __xargmatch_internal(char const *context, char const *arg, char const *const *arglist,
                               void const *vallist, size_t valsize, argmatch_exit_fn exit_fn) {
  ptrdiff_t res = argmatch(arg, arglist, vallist, valsize);
  if (res >= 0)
    return res;

  argmatch_invalid(context, arg, res);
  argmatch_valid(arglist, vallist, valsize);
  exit_fn();
  // An exit function that returns leaves no index to give back.
  abort();
}
