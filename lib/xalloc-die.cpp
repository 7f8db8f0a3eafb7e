#include <cstdlib>

#include "error.h"
#include "exitfail.h"
#include "gettext.h"
#include "xalloc.h"

void xalloc_die() {
  error(exit_failure, 0, "%s", _("memory exhausted"));
  // error with a non-zero status never returns; should it, do not limp on.
  abort();
}
