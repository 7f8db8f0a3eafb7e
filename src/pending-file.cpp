// A pending placement's end: a new file that was not placed is removed.

#include "pending-file.h"

#include <cerrno>
#include <cstdlib>

#include "reports.h"

void discard_new_file(struct pending_file *p) {
  new_file &f = p->file;
  if (f.hidden_name() == nullptr && !f.in_private()) {
    (void)f.discard();
    return;
  }
  // What stays of a file in a private directory is found through that directory.
  char *name = f.in_private() ? f.private_path() : name_in_dir(f.dir().get(), f.hidden_name());
  // A name already gone leaves nothing behind.
  if (f.discard() != 0 && errno != ENOENT) {
    int const err = errno;
    report_cannot_remove(err, name);
  }
  free(name);
}

pending_file::~pending_file() {
  discard_new_file(this);
  free(backup);
}
