// One placement, from the comparison to the rename and its record.

#include "place.h"

#include <cerrno>
#include <cstdlib>

#include "attributes.h"
#include "comparison.h"
#include "copy.h"
#include "durability.h"
#include "filename.h"
#include "manifest.h"
#include "reports.h"
#include "strip-step.h"

bool recordable(char const *to, struct copy_run *run) {
  return run->manifest == nullptr || manifest_covers(run->manifest, to);
}

bool record_unchanged(char const *to, struct copy_run *run) {
  if (run->manifest == nullptr)
    return true;
  // Looked at in the directory the comparison found it in.
  if (!pin_directory(&run->dir, to)) {
    report_cannot_stat(errno, to);
    return false;
  }
  return manifest_add_named(run->manifest, run->dir.fd(), entry_name(to), to, entry_kind::FILE);
}

bool make_new_file(char const *from, char const *to, struct cp_options const *x,
                   struct copy_run *run, struct source_file *source, struct pending_file *p,
                   struct stat *placed) {
  if (!copy_prepare(from, to, x, run, source, p))
    return false;
  if (x->strip_program != nullptr && !strip_new_file(p, x))
    return false;
  if (!set_attributes(p, x))
    return false;
  // The manifest's entry shows the file with every attribute it is placed with.
  if (run->manifest == nullptr || fstat(p->file.fd(), placed) == 0)
    return true;
  report_cannot_fstat(errno, p->dst_name);
  return false;
}

namespace {

// Makes the data of P's new file durable before it is named. False after reporting why;
// the new file is then removed and the destination stays as it was.
bool sync_new_file(struct pending_file *p) {
  durable_file f = {p->file.fd(), p->file.sb.st_dev};
  if (sync_data(&f, 1))
    return true;
  report_cannot_sync(f.err, p->dst_name);
  (void)p->file.discard();
  return false;
}

// Makes the new entries of the directory P was placed in durable. False after reporting
// why.
bool sync_placed_directory(struct pending_file const *p) {
  int const err = sync_directory(p->file.dir().fd());
  if (err == 0)
    return true;
  report_cannot_sync(err, p->dst_name);
  return false;
}

} // namespace

bool record_placement(struct pending_file const *p, struct stat const &placed,
                      struct copy_run *run) {
  if (run->manifest == nullptr)
    return true;
  bool const ok = manifest_add(run->manifest, p->dst_name, placed, entry_kind::FILE);
  return (p->backup == nullptr ||
          manifest_add_named(run->manifest, p->file.dir().fd(), entry_name(p->backup), p->backup,
                             entry_kind::BACKUP)) &&
         ok;
}

bool install_file_in_file(char const *from, char const *to, struct cp_options const *x,
                          struct copy_run *run) {
  if (!recordable(to, run))
    return false;
  // The source is opened once: the comparison and the copy read the same file.
  source_file source;
  open_source(from, &source);
  // An identical destination is left exactly as it is, even on a read-only file system.
  if (x->copy_only_if_needed && !need_copy(&source, to, x, run))
    return record_unchanged(to, run);

  // Every step works on the new file, which has no name or a hidden one; only when all of
  // them have succeeded does it take the destination's name. A system that turns out to
  // allow no naming of an unnamed file gets the placement again, under a hidden name, from
  // a source opened again: a regular file, as only such a source is copied unnamed.
  for (bool again = false;; again = true) {
    if (again)
      open_source(from, &source);
    struct pending_file p;
    struct stat placed;
    if (!make_new_file(from, to, x, run, &source, &p, &placed))
      return false;
    if (x->sync && !sync_new_file(&p))
      return false;
    switch (copy_commit(&p, x, run)) {
    case commit_result::YES: {
      bool const recorded = record_placement(&p, placed, run);
      return remove_private(&p) && (!x->sync || sync_placed_directory(&p)) && recorded;
    }
    case commit_result::FAILED:
      return false;
    case commit_result::AGAIN:
      break;
    }
  }
}

bool install_file_in_dir(char const *from, char const *to_dir, struct cp_options const *x,
                         struct copy_run *run) {
  char const *from_base = last_component(from);
  char *to = file_name_concat(to_dir, from_base, nullptr);
  bool ret = install_file_in_file(from, to, x, run);
  free(to);
  return ret;
}
