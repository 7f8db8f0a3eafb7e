#include "destination-checks.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "backup-placement.h"
#include "copy-options.h"
#include "copy-run.h"
#include "diagnostics.h"
#include "file-set.h"
#include "filename.h"
#include "gettext.h"
#include "pending-file.h"
#include "quotearg.h"
#include "reports.h"

namespace {

bool same_inode(struct stat const &a, struct stat const &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Whether copying the source onto the existing destination of P may go ahead.
enum class same_file { ALLOWED, FORBIDDEN, FAILED };

// Whether copying the source onto the existing destination of P (DST_SB, not following a
// link) may go ahead: FORBIDDEN when both name the same file in a way that forbids it;
// FAILED after reporting that the names could not be compared.
same_file same_file_verdict(struct pending_file const *p, struct stat const &dst_sb, int dir,
                            struct cp_options const *x) {
  char const *const src_name = p->src_name;
  char const *const dst_name = p->dst_name;
  if (!same_inode(p->src_sb, dst_sb))
    return same_file::ALLOWED;

  struct stat dst_link, src_link;
  if (fstatat(dir, entry_name(dst_name), &dst_link, AT_SYMLINK_NOFOLLOW) != 0 ||
      lstat(src_name, &src_link) != 0)
    return same_file::ALLOWED;
  bool const same_link = same_inode(src_link, dst_link);

  if (S_ISLNK(src_link.st_mode) && S_ISLNK(dst_link.st_mode))
    return same_file::ALLOWED;

  if (x->backup_type != no_backups) {
    if (!same_link)
      return S_ISLNK(src_link.st_mode) && !S_ISLNK(dst_link.st_mode) ? same_file::FORBIDDEN
                                                                     : same_file::ALLOWED;
    // One file under two names may be copied: the destination is renamed away first.
    switch (same_name(src_name, dst_name)) {
    case name_match::DIFFERENT:
      return same_file::ALLOWED;
    case name_match::SAME:
      return same_file::FORBIDDEN;
    case name_match::FAILED:
      return same_file::FAILED;
    }
  }

  if (S_ISLNK(dst_link.st_mode))
    return same_file::ALLOWED;
  // The destination is another hard link of the source; it is replaced by a copy.
  if (same_link && 1 < dst_link.st_nlink) {
    name_match const names = same_name(src_name, dst_name);
    if (names == name_match::FAILED)
      return same_file::FAILED;
    if (names == name_match::DIFFERENT)
      return same_file::ALLOWED;
  }
  if (!S_ISLNK(src_link.st_mode) && !S_ISLNK(dst_link.st_mode) && !same_link)
    return same_file::ALLOWED;
  return same_file::FORBIDDEN;
}

// Whether the existing destination of P (DST_SB) may be replaced by a copy of its source;
// names P->backup when one is to be made. False after reporting why.
bool destination_replaceable(struct pending_file *p, struct cp_options const *x,
                             struct copy_run *run, struct stat const &dst_sb) {
  char const *const src_name = p->src_name;
  char const *const dst_name = p->dst_name;
  switch (same_file_verdict(p, dst_sb, run->dir.fd(), x)) {
  case same_file::ALLOWED:
    break;
  case same_file::FORBIDDEN:
    error(0, 0, _("%s and %s are the same file"), quote_n(0, src_name), quote_n(1, dst_name));
    return false;
  case same_file::FAILED:
    return false;
  }
  if (!S_ISDIR(dst_sb.st_mode) && x->backup_type != numbered_backups) {
    file_seen const seen = seen_file(run->dest_info, dst_name, &dst_sb);
    if (seen == file_seen::FAILED)
      return false;
    if (seen == file_seen::YES) {
      error(0, 0, _("will not overwrite just-created %s with %s"), quote_n(0, dst_name),
            quote_n(1, src_name));
      return false;
    }
  }
  if (S_ISDIR(dst_sb.st_mode)) {
    report_directory_in_the_way(dst_name);
    return false;
  }
  if (x->backup_type != no_backups) {
    free(p->backup);
    p->backup = backup_name(run->dir.get(), dst_name, x->backup_type, x->backup_suffix, run,
                            &p->backup_numbered);
    // Compared as directory entries: "./a~" names the same file as "a~".
    name_match const clash = same_name(p->backup, src_name);
    if (clash == name_match::FAILED)
      return false;
    if (clash == name_match::SAME) {
      error(0, 0, _("backing up %s would destroy source;  %s not copied"), quote_n(0, dst_name),
            quote_n(1, src_name));
      return false;
    }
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
    report_cannot_stat(errno, p->dst_name);
    return destination_state::REFUSED;
  }
  struct stat dst_sb;
  if (fstatat(run->dir.fd(), entry_name(p->dst_name), &dst_sb, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return destination_state::ABSENT;
    report_cannot_stat(errno, p->dst_name);
    return destination_state::REFUSED;
  }
  p->replaces = true;
  return destination_replaceable(p, x, run, dst_sb) ? destination_state::REPLACEABLE
                                                    : destination_state::REFUSED;
}
