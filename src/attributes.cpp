#include "attributes.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "copy-options.h"
#include "diagnostics.h"
#include "gettext.h"
#include "new-file.h"
#include "pending-file.h"
#include "permissions.h"
#include "quotearg.h"
#include "utimens.h"

namespace {

// Whether a file made in D may have inherited an access list, and so must be asked. A run's
// first file there is asked itself; at its second the directory is asked once, and where it
// has no default list and only this user (or a privileged one) could give it one, as its
// owner, its later files are not asked: nobody else can make them inherit anything.
bool may_have_inherited(dest_dir *d) {
  if (d->lists == dest_dir::inherits::UNASKED) {
    d->lists = dest_dir::inherits::FIRST_FILE_ASKED;
  } else if (d->lists == dest_dir::inherits::FIRST_FILE_ASKED) {
    struct stat st;
    bool const only_ours =
        fstatat(d->fd, ".", &st, 0) == 0 && st.st_uid == geteuid() && !acl_default_present(d->fd);
    d->lists = only_ours ? dest_dir::inherits::NOTHING : dest_dir::inherits::ASK_EACH_FILE;
  }
  return d->lists != dest_dir::inherits::NOTHING;
}

} // namespace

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
  int r = 0;
  if (may_have_inherited(f.dir().get()) && acl_extended(f.fd()))
    r = qset_acl(p->dst_name, f.fd(), x->mode);
  else if ((f.sb.st_mode & CHMOD_MODE_BITS) != x->mode)
    r = fchmod(f.fd(), x->mode);
  if (r != 0) {
    report_cannot_change_permissions(errno, p->dst_name);
    return false;
  }
  return true;
}
