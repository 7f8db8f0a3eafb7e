/*
 * The allocators all end in xmalloc or xrealloc, which call xalloc_die on failure, so a caller
 * need not check the result of a nonzero request.
 */
#include "xalloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "gettext.h"

void xalloc_die() {
  error(exit_failure, 0, "%s", _("memory exhausted"));
  // error with a non-zero status never returns; should it, do not limp on.
  abort();
}

void *xmalloc(size_t n) {
  void *p = malloc(n);
  if (p == nullptr && n != 0)
    xalloc_die();
  return p;
}

void *xrealloc(void *p, size_t n) {
  // Handled here because what realloc does with size zero varies between C libraries.
  if (n == 0 && p != nullptr) {
    free(p);
    return nullptr;
  }
  p = realloc(p, n);
  if (p == nullptr && n != 0)
    xalloc_die();
  return p;
}

void *xnmalloc(size_t n, size_t s) {
  // Dividing avoids the overflow being tested for: with a 64-bit size_t and s of 8, n may reach
  // 2^61 - 1.
  if (s != 0 && SIZE_MAX / s < n)
    xalloc_die();
  return xmalloc(n * s);
}

void *xnrealloc(void *p, size_t n, size_t s) {
  if (s != 0 && SIZE_MAX / s < n)
    xalloc_die();
  return xrealloc(p, n * s);
}

char *xcharalloc(size_t n) {
  return static_cast<char *>(xmalloc(n));
}

void *xmemdup(void const *p, size_t s) {
  void *copy = xmalloc(s);
  if (s != 0)
    memcpy(copy, p, s);
  return copy;
}

char *xstrdup(char const *string) {
  return static_cast<char *>(xmemdup(string, strlen(string) + 1));
}
