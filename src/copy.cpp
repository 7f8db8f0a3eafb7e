// The copy engine's two steps: preparing a placement (the source examined, the destination
// checked, the new file made and filled) and committing it.

#include "copy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup-placement.h"
#include "destination-checks.h"
#include "diagnostics.h"
#include "file-set.h"
#include "gettext.h"
#include "permissions.h"
#include "quotearg.h"
#include "reports.h"
#include "safe-io.h"

static constexpr char MODULE[] = "src/copy";

// ---- Options and the run ----

void cp_option_init(struct cp_options *x) {
  *x = cp_options{};
  x->backup_type = no_backups;
  x->backup_suffix = DEFAULT_BACKUP_SUFFIX;
  x->sparse_mode = SPARSE_AUTO;
  x->mode = S_IRUSR | S_IWUSR;
  x->owner_id = static_cast<uid_t>(-1);
  x->group_id = static_cast<gid_t>(-1);
}

namespace {

constexpr bool valid_backup_type(backup_type type) {
  return static_cast<unsigned>(type) <= numbered_backups;
}

constexpr bool valid_sparse_mode(Sparse_type mode) {
  return mode == SPARSE_NEVER || mode == SPARSE_AUTO || mode == SPARSE_ALWAYS;
}

} // namespace

void valid_options(struct cp_options const *co) {
  affirm(MODULE, co != nullptr);
  affirm(MODULE, valid_backup_type(co->backup_type));
  affirm(MODULE, valid_sparse_mode(co->sparse_mode));
}

// ---- Preparing ----

namespace {

// "cannot open NAME for reading": the source NAME could not be opened, or made ready to be
// read.
void report_cannot_open_source(int err, char const *name) {
  error(0, err, _("cannot open %s for reading"), quote(name));
}

// Makes the source SOURCE_DESC, a FIFO or a device opened without waiting, ready to be read
// as if it had been opened the ordinary way: reads wait for data again, and a FIFO is read
// only once a writer has come (a FIFO that never had one would read as empty). The
// descriptor stays the one examined, so no second open can find another file. Returns
// false after reporting why.
static bool await_data(int source_desc, char const *src_name, mode_t mode) {
  int const flags = fcntl(source_desc, F_GETFL);
  if (flags < 0 || fcntl(source_desc, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    report_cannot_open_source(errno, src_name);
    return false;
  }
  if (!S_ISFIFO(mode))
    return true;
  struct pollfd pfd = {source_desc, POLLIN, 0};
  while (poll(&pfd, 1, -1) < 0)
    if (errno != EINTR) {
      report_error_reading(errno, src_name);
      return false;
    }
  return true;
}

// Creates P's new file in the directory of P->dst_name: unnamed where UNNAMED allows and the
// file system makes such files, with the final permission bits, as nobody can open it
// before it is placed; otherwise hidden, readable and writable by this user alone until its
// owner and mode are set. Returns false after reporting why.
bool create_new_file(struct pending_file *p, struct cp_options const *x, struct copy_run *run,
                     bool unnamed) {
  new_file &f = p->file;
  if (!pin_directory(&run->dir, p->dst_name)) {
    report_cannot_create(errno, p->dst_name);
    return false;
  }
  creation made = unnamed ? f.create_unnamed(run->dir, x->mode & S_IRWXUGO) : creation::NO_UNNAMED;
  // A program that works on the file by name gets it where nobody else can swap the name.
  if (made == creation::NO_UNNAMED)
    made = x->strip_program != nullptr
               ? f.create_private(run->dir, S_IRUSR | S_IWUSR, &run->names, entry_name(p->dst_name))
               : f.create_hidden(run->dir, S_IRUSR | S_IWUSR, &run->names);
  if (made == creation::NOT_PRIVATE) {
    char *path = f.private_path();
    error(0, 0, _("skipping file %s, as %s is not a private directory"), quote_n(0, p->dst_name),
          quote_n(1, path));
    free(path);
    return false;
  }
  if (made != creation::YES) {
    report_cannot_create(errno, p->dst_name);
    return false;
  }
  if (fstat(f.fd(), &f.sb) != 0) {
    report_cannot_fstat(errno, p->dst_name);
    return false;
  }
  return true;
}

} // namespace

void open_source(char const *src_name, struct source_file *s) {
  s->fd.reset(open_safer(src_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  s->open_errno = s->fd.valid() ? 0 : errno;
  s->status_errno = s->fd.valid() && fstat(s->fd.get(), &s->sb) != 0 ? errno : 0;
}

namespace {

// Creates P's new file and copies the open SOURCE into it, then closes the source. False
// after reporting why.
bool fill_new_file(struct pending_file *p, struct cp_options const *x, struct copy_run *run,
                   bool unnamed, struct source_file *source) {
  bool ok = create_new_file(p, x, run, unnamed) &&
            copy_data(source->fd.get(), p->src_sb, p->file.fd(), p->file.sb, x->sparse_mode,
                      p->src_name, p->dst_name);
  if (source->fd.close_checked() != 0) {
    report_close_failed(errno, p->src_name);
    ok = false;
  }
  return ok;
}

} // namespace

bool copy_prepare(char const *src_name, char const *dst_name, struct cp_options const *x,
                  struct copy_run *run, struct source_file *source, struct pending_file *p) {
  valid_options(x);
  p->src_name = src_name;
  p->dst_name = dst_name;

  // The source is examined once, through the descriptor it was opened on. A name that
  // could not be opened is looked at by stat only to find the right message; a refusal to
  // read it waits for its turn after the checks of the destination.
  struct stat &src_sb = p->src_sb;
  int const open_errno = source->open_errno;
  if (!source->fd.valid()) {
    if (stat(src_name, &src_sb) != 0) {
      report_cannot_stat(errno, src_name);
      return false;
    }
  } else if (source->status_errno != 0) {
    report_cannot_fstat(source->status_errno, src_name);
    return false;
  } else {
    src_sb = source->sb;
  }
  if (S_ISDIR(src_sb.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote(src_name));
    return false;
  }
  size_t const len = strlen(dst_name);
  bool const dir_name = len != 0 && dst_name[len - 1] == '/';
  // A replacement too is written with no name, which it gets only just before the rename:
  // a kill meanwhile leaves nothing behind. A program that works on the file needs its
  // name; a FIFO or a device cannot be read again should the unnamed file fail to be
  // linked in.
  bool const unnamed =
      x->strip_program == nullptr && S_ISREG(src_sb.st_mode) && run->link_way != naming_way::NONE;
  // A copy that can still get its checks before anything is replaced, when its link finds
  // the name taken, goes without the look a run of new names would find empty each time.
  bool const unchecked = run->absent_expected && source->fd.valid() && unnamed &&
                         x->backup_type == no_backups && !dir_name;
  if (!unchecked) {
    destination_state const found = check_destination(p, x, run);
    if (found == destination_state::REFUSED)
      return false;
    run->absent_expected = found == destination_state::ABSENT;
  }

  if (open_errno != 0) {
    report_cannot_open_source(open_errno, src_name);
    return false;
  }
  if (!S_ISREG(src_sb.st_mode) && !await_data(source->fd.get(), src_name, src_sb.st_mode))
    return false;

  if (dir_name) {
    report_cannot_create(ENOTDIR, dst_name);
    return false;
  }

  bool ok;
  if (!unchecked) {
    ok = fill_new_file(p, x, run, unnamed, source);
  } else {
    // The checks of the destination come before the copy: what its failure reports is
    // held until a look at the name, made only now, has found no refusal to come first.
    held_output copy_reports;
    {
      output_hold hold(&copy_reports);
      ok = fill_new_file(p, x, run, unnamed, source);
    }
    if (!ok) {
      destination_state const found = check_destination(p, x, run);
      run->absent_expected = found == destination_state::ABSENT;
      if (found == destination_state::REFUSED)
        copy_reports.forget();
    }
  }
  if (!ok)
    discard_new_file(p);
  return ok;
}

// ---- Committing ----

namespace {

bool same_inode(struct stat const &a, struct stat const &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Closes P's new file. False after reporting "failed to close %s".
bool close_new_file(struct pending_file *p) {
  if (p->file.close() != 0) {
    report_close_failed(errno, p->dst_name);
    return false;
  }
  return true;
}

// Writes "SRC -> DST", with " (backup: NAME)" when BACKUP_DST_NAME is not null, and a
// newline to standard output.
void emit_verbose(char const *src, char const *dst, char const *backup_dst_name) {
  say("%s -> %s", quote_n(0, src), quote_n(1, dst));
  if (backup_dst_name)
    say(_(" (backup: %s)"), quote(backup_dst_name));
  say("\n");
}

// How often one placement goes back to the checks of a destination that other writers
// keep changing under it before it gives up.
constexpr int COMMIT_TRIES = 16;

// Puts P's new file under its destination name and closes it. A name found absent is
// taken without replacing what may have come there since: a name found taken (by the link
// of an unnamed file, or a rename that must not replace) gets every check a destination
// found there gets, and is then replaced, and backed up when asked; one freed again is
// taken as new, and so on, each time after the checks. A file to be replaced gets its
// hidden name only at the last step.
placement place(struct pending_file *p, struct cp_options const *x, struct copy_run *run) {
  new_file &f = p->file;
  char const *const entry = entry_name(p->dst_name);
  for (int tries = 0; tries < COMMIT_TRIES; tries++) {
    if (!p->replaces) {
      host_result const r =
          f.unnamed() ? f.link_as(entry, &run->link_way) : f.rename_to_absent(entry);
      if (r == host_result::DONE) {
        if (!f.is_open() || close_new_file(p))
          return placement::PLACED;
        // Complete, but a failure was reported for it: the name is left as it was, absent.
        struct stat st;
        if (fstatat(f.dir().fd(), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(st, f.sb))
          unlinkat(f.dir().fd(), entry, 0);
        return placement::FAILED;
      }
      if (r == host_result::UNSUPPORTED)
        return placement::FAILED;
      if (errno != EEXIST) {
        report_cannot_create(errno, p->dst_name);
        return placement::FAILED;
      }
      // Names are being replaced, not made: the next ones are looked at first again.
      run->absent_expected = false;
      if (check_destination(p, x, run) == destination_state::REFUSED)
        return placement::FAILED;
      continue;
    }
    if (p->backup != nullptr && !f.unnamed() && !f.leave_private(&run->names)) {
      // A backup takes more than the one rename that goes straight from a private directory.
      report_cannot_create(errno, p->dst_name);
      return placement::FAILED;
    }
    placement const r = place_hidden(p, x, run);
    if (r == placement::GONE) {
      p->replaces = false;
      continue;
    }
    if (r != placement::CHANGED)
      return r;
    if (check_destination(p, x, run) == destination_state::REFUSED)
      return placement::FAILED;
  }
  report_cannot_create(EEXIST, p->dst_name);
  return placement::FAILED;
}

} // namespace

commit_result copy_commit(struct pending_file *p, struct cp_options const *x,
                          struct copy_run *run) {
  placement const placed =
      p->file.unnamed() || close_new_file(p) ? place(p, x, run) : placement::FAILED;
  if (placed == placement::FAILED) {
    bool const again = run->link_way == naming_way::NONE && p->file.unnamed();
    discard_new_file(p);
    return again ? commit_result::AGAIN : commit_result::FAILED;
  }

  if (placed == placement::BACKED_UP)
    backup_made(p, run);
  record_file(run->dest_info, p->dst_name, &p->file.sb);
  if (x->verbose) {
    if (p->replaces && x->backup_type == no_backups)
      say(_("removed %s\n"), quote(p->dst_name));
    emit_verbose(p->src_name, p->dst_name, placed == placement::BACKED_UP ? p->backup : nullptr);
  }
  return commit_result::YES;
}
