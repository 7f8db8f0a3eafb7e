/*
 * Delegates to qset_acl and turns a nonzero result into a message, returning that result
 * unchanged.
 */
#include "set-acl.h"

#include <cerrno>

#include "diagnostics.h"
#include "gettext.h"
#include "qset-acl.h"
#include "quotearg.h"

int set_acl(char const *name, int desc, mode_t mode) {
  int r = qset_acl(name, desc, mode);
  if (r != 0)
    error(0, errno, _("setting permissions for %s"), quote(name));
  return r;
}
