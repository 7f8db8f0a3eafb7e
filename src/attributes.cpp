#include "attributes.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "diagnostics.h"
#include "gettext.h"
#include "permissions.h"
#include "quotearg.h"
#include "utimens.h"

bool set_attributes(struct pending_file *p, struct cp_options const *x) {
  new_file &f = p->file;
  if (x->preserve_timestamps) {
    struct timespec const timespec[2] = {p->src_sb.st_atim, p->src_sb.st_mtim};
    if (fdutimens(f.fd(), nullptr, timespec) != 0) {
      error(0, errno, _("cannot set time stamps for %s"), quote(p->dst_name));
      return false;
    }
  }
  if ((x->owner_id != static_cast<uid_t>(-1) || x->group_id != static_cast<gid_t>(-1)) &&
      fchown(f.fd(), x->owner_id, x->group_id) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote(p->dst_name));
    return false;
  }
  // Asked of the file itself, each time: a default list added to its directory during the
  // run reaches the files made after it.
  int r = 0;
  if (acl_extended(f.fd()))
    r = qset_acl(p->dst_name, f.fd(), x->mode);
  else if ((f.sb.st_mode & CHMOD_MODE_BITS) != x->mode)
    r = fchmod(f.fd(), x->mode);
  if (r != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote(p->dst_name));
    return false;
  }
  return true;
}
