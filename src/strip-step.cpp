// The strip step: the program run where only this user can reach the file, and the file it
// left checked before anything more is done to it.

#include "strip-step.h"
#include "reports.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "copy-options.h"
#include "copy-run.h"
#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "new-file.h"
#include "pending-file.h"
#include "quotearg.h"
#include "strip-program.h"

namespace {

// The process's effective user, asked once: it cannot change during a run.
uid_t effective_uid() {
  static uid_t const uid = geteuid();
  return uid;
}

// "skipping file NAME, as it was replaced while being stripped": what the program left is
// not the file it was given.
void report_replaced_while_stripped(int err, char const *name) {
  error(0, err, _("skipping file %s, as it was replaced while being stripped"), quote(name));
}

bool strip_and_reopen(struct pending_file *p, struct cp_options const *x) {
  new_file &f = p->file;
  if (f.close() != 0) {
    report_close_failed(errno, p->dst_name);
    return false;
  }
  // The program's messages then name the file; "./" keeps a name that starts with "-" from
  // being taken for an option.
  char *name = file_name_concat(".", f.hidden_name(), nullptr);
  bool const stripped = run_strip(x->strip_command, f.private_fd(), name);
  free(name);
  if (!stripped)
    return false;
  if (!f.reopen()) {
    report_replaced_while_stripped(errno, p->dst_name);
    return false;
  }
  if (fstat(f.fd(), &f.sb) != 0) {
    report_cannot_fstat(errno, p->dst_name);
    return false;
  }
  if (!S_ISREG(f.sb.st_mode) || f.sb.st_uid != effective_uid() || f.sb.st_nlink != 1) {
    report_replaced_while_stripped(0, p->dst_name);
    return false;
  }
  return true;
}

} // namespace

bool strip_new_file(struct pending_file *p, struct cp_options const *x) {
  if (strip_and_reopen(p, x))
    return true;
  if (p->file.discard() != 0 && errno != ENOENT)
    error(EXIT_FAILURE, errno, _("cannot unlink %s"), p->dst_name);
  return false;
}

bool remove_private(struct pending_file *p) {
  if (!p->file.in_private())
    return true;
  char *path = p->file.private_path();
  private_removal const removed = p->file.remove_private();
  // Read apart: the report's other arguments make calls, in no set order.
  int const remove_errno = errno;
  // A name that holds another directory now says no more than that the one made is not
  // there to be removed.
  if (removed != private_removal::DONE)
    report_cannot_remove(removed == private_removal::FAILED ? remove_errno : 0, path);
  free(path);
  return removed == private_removal::DONE;
}
