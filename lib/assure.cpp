/*
 * Prints the failed condition to standard error, then aborts the process.
 */
#include "assure.h"

#include <cstdio>
#include <cstdlib>

void assertion_failed(char const *module, char const *expr) {
  fprintf(stderr, "%s: Assertion `%s' failed.\n", module, expr);
  abort();
}
