#include "destination-checks.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "backup-placement.h"
#include "copy.h"
#include "diagnostics.h"
#include "file-set.h"
#include "filename.h"
#include "gettext.h"
#include "quotearg.h"

namespace {

bool same_inode(struct stat const &a, struct stat const &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// True when copying the source onto the existing destination of P (DST_SB, not following a
// link) may go ahead: false when both name the same file in a way that forbids it.
bool same_file_ok(struct pending_file const *p, struct stat const &dst_sb, int dir,
                  struct cp_options const *x) {
  char const *const src_name = p->src_name;
  char const *const dst_name = p->dst_name;
  if (!same_inode(p->src_sb, dst_sb))
    return true;

  struct stat dst_link, src_link;
  if (fstatat(dir, entry_name(dst_name), &dst_link, AT_SYMLINK_NOFOLLOW) != 0 ||
      lstat(src_name, &src_link) != 0)
    return true;
  bool const same_link = same_inode(src_link, dst_link);

  if (S_ISLNK(src_link.st_mode) && S_ISLNK(dst_link.st_mode))
    return true;

  if (x->backup_type != no_backups) {
    if (!same_link)
      return !(S_ISLNK(src_link.st_mode) && !S_ISLNK(dst_link.st_mode));
    // One file under two names may be copied: the destination is renamed away first.
    return !same_name(src_name, dst_name);
  }

  if (S_ISLNK(dst_link.st_mode))
    return true;
  // The destination is another hard link of the source; it is replaced by a copy.
  if (same_link && 1 < dst_link.st_nlink && !same_name(src_name, dst_name))
    return true;
  if (!S_ISLNK(src_link.st_mode) && !S_ISLNK(dst_link.st_mode) && !same_link)
    return true;
  return false;
}

// Whether the existing destination of P (DST_SB) may be replaced by a copy of its source;
// names P->backup when one is to be made. False after reporting why.
bool destination_replaceable(struct pending_file *p, struct cp_options const *x,
                             struct copy_run *run, struct stat const &dst_sb) {
  char const *const src_name = p->src_name;
  char const *const dst_name = p->dst_name;
  if (!same_file_ok(p, dst_sb, run->dir.fd(), x)) {
    error(0, 0, _("%s and %s are the same file"), quote_n(0, src_name), quote_n(1, dst_name));
    return false;
  }
  if (!S_ISDIR(dst_sb.st_mode) && x->backup_type != numbered_backups &&
      seen_file(run->dest_info, dst_name, &dst_sb)) {
    error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, dst_name),
          quote_n(1, src_name));
    return false;
  }
  if (S_ISDIR(dst_sb.st_mode)) {
    error(0, 0, _("cannot overwrite directory %s with non-directory"), quote(dst_name));
    return false;
  }
  if (x->backup_type != no_backups) {
    free(p->backup);
    p->backup = backup_name(run->dir.get(), dst_name, x->backup_type, run, &p->backup_numbered);
    // Compared as directory entries: "./a~" names the same file as "a~".
    if (same_name(p->backup, src_name)) {
      error(0, 0, _("backing up %s would destroy source;  %s not copied"), quote_n(0, dst_name),
            quote_n(1, src_name));
      return false;
    }
  }
  if (run->dest_info != nullptr && x->backup_type == no_backups && S_ISLNK(dst_sb.st_mode) &&
      seen_file(run->dest_info, dst_name, &dst_sb)) {
    error(0, 0, _("will not copy %s through just-created symlink %s"), quote_n(0, src_name),
          quote_n(1, dst_name));
    return false;
  }
  return true;
}

} // namespace

destination_state check_destination(struct pending_file *p, struct cp_options const *x,
                                    struct copy_run *run) {
  p->replaces = false;
  if (!pin_directory(&run->dir, p->dst_name)) {
    if (errno == ENOENT)
      return destination_state::ABSENT;
    error(0, errno, _("cannot stat %s"), quote(p->dst_name));
    return destination_state::REFUSED;
  }
  struct stat dst_sb;
  if (fstatat(run->dir.fd(), entry_name(p->dst_name), &dst_sb, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return destination_state::ABSENT;
    error(0, errno, _("cannot stat %s"), quote(p->dst_name));
    return destination_state::REFUSED;
  }
  p->replaces = true;
  return destination_replaceable(p, x, run, dst_sb) ? destination_state::REPLACEABLE
                                                    : destination_state::REFUSED;
}
