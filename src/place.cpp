// The per-file steps of the file forms.

#include "place.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "attributes.h"
#include "copy.h"
#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "permissions.h"
#include "quotearg.h"
#include "safe-io.h"

namespace {

// A file that fits is read whole with one call; a larger one in blocks of this size, large
// enough that the calls cost little beside the copying of the data.
constexpr size_t CMP_BLOCK_SIZE = 128 * 1024;

// Reserved once for the process; only have_same_content uses them. Pages are touched only
// as far as the files reach.
char a_buff[CMP_BLOCK_SIZE];
char b_buff[CMP_BLOCK_SIZE];

// Reads from FD into BUF until NEED bytes are in, asking for up to ROOM (at least NEED) at
// a time; always reads once. Returns the bytes read, up to ROOM, or -1 after a failed read.
ssize_t read_at_least(int fd, char *buf, size_t need, size_t room) {
  size_t got = 0;
  do {
    ssize_t const n = safe_read(fd, buf + got, room - got);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += n;
  } while (got < need);
  return got;
}

// Whether the two files open on A_FD and B_FD, both found SIZE bytes long, hold the same
// bytes. Each read asks for one byte beyond what is left, so the read that brings the last
// bytes also shows the end of the file, or that the file has grown meanwhile; a regular
// file answers short only at its end, so a file that fits a block is read with one call.
// A read error counts as a difference: taking it for the end of the file would leave a
// destination that was never compared and call it up to date.
bool have_same_content(int a_fd, int b_fd, off_t size) {
  off_t left = size;
  for (;;) {
    size_t const room = left < static_cast<off_t>(CMP_BLOCK_SIZE) ? left + 1 : CMP_BLOCK_SIZE;
    size_t const need = left < static_cast<off_t>(room) ? static_cast<size_t>(left) : room;
    if (read_at_least(a_fd, a_buff, need, room) != static_cast<ssize_t>(need) ||
        read_at_least(b_fd, b_buff, need, room) != static_cast<ssize_t>(need) ||
        memcmp(a_buff, b_buff, need) != 0)
      return false;
    if (need < room)
      return true;
    left -= need;
  }
}

// The process's own IDs, asked once: they cannot change during a run.
uid_t real_uid() {
  static uid_t const uid = getuid();
  return uid;
}

gid_t real_gid() {
  static gid_t const gid = getgid();
  return gid;
}

uid_t effective_uid() {
  static uid_t const uid = geteuid();
  return uid;
}

// Opens NAME for the comparison: never through a link, never waiting on a FIFO. Returns
// the descriptor with its status in *SB when NAME is a regular file, else -1.
int open_regular(char const *name, struct stat *sb) {
  int fd = open_safer(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (fstat(fd, sb) != 0 || !S_ISREG(sb->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool need_copy(char const *src_name, char const *dest_name, struct cp_options const *req) {
  if (extra_mode(req->mode))
    return true;

  // Both files are looked at through descriptors, so the file compared is the file whose
  // status was checked; a link at either name is not a regular file and means a copy.
  struct stat src_sb, dest_sb;
  int src_fd = open_regular(src_name, &src_sb);
  if (src_fd < 0)
    return true;
  int dest_fd = open_regular(dest_name, &dest_sb);
  if (dest_fd < 0) {
    close(src_fd);
    return true;
  }

  uid_t const owner = req->owner_id == static_cast<uid_t>(-1) ? real_uid() : req->owner_id;
  gid_t const group = req->group_id == static_cast<gid_t>(-1) ? real_gid() : req->group_id;
  bool const same_attributes = !extra_mode(src_sb.st_mode) && !extra_mode(dest_sb.st_mode) &&
                               src_sb.st_size == dest_sb.st_size &&
                               (dest_sb.st_mode & CHMOD_MODE_BITS) == req->mode &&
                               dest_sb.st_uid == owner && dest_sb.st_gid == group;
  // A fresh placement carries no extended access-list entries and no capabilities, so a
  // destination with either is not what it would give.
  bool const content_match = same_attributes &&
                             permission_extras_of(dest_fd) == permission_extras::none &&
                             have_same_content(src_fd, dest_fd, src_sb.st_size);
  close(src_fd);
  close(dest_fd);
  return !content_match;
}

// Runs the strip program on the file named NAME and waits for it.
bool strip(char const *name, struct cp_options const *req) {
  // The child would write out whatever is still buffered here a second time.
  fflush(stdout);

  pid_t pid = fork();
  if (pid == -1) {
    error(0, errno, _("fork system call failed"));
    return false;
  }
  if (pid == 0) {
    execlp(req->strip_program, req->strip_program, name, static_cast<char *>(nullptr));
    // The parent closes the standard streams and reports their errors; the child must
    // not report them a second time through the at-exit routines.
    error(0, errno, _("cannot run %s"), req->strip_program);
    _exit(EXIT_FAILURE);
  }
  int status;
  pid_t r;
  do
    r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    error(0, errno, _("waiting for strip"));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

// Strips P's new file under its hidden name, then opens what the program left there.
// Only a regular file of this user's with no other name is taken: anything else was put
// there by someone else, and setting attributes on it would hand them out.
bool strip_pending(struct pending_file *p, struct cp_options const *x) {
  new_file &f = p->file;
  if (f.close() != 0) {
    error(0, errno, _("failed to close %s"), quote(p->dst_name));
    return false;
  }
  char *path = f.hidden_path();
  bool const stripped = strip(path, x);
  free(path);
  if (!stripped)
    return false;
  if (!f.reopen()) {
    error(0, errno, _("skipping file %s, as it was replaced while being stripped"),
          quote(p->dst_name));
    return false;
  }
  if (fstat(f.fd(), &f.sb) != 0) {
    error(0, errno, _("cannot fstat %s"), quote(p->dst_name));
    return false;
  }
  if (!S_ISREG(f.sb.st_mode) || f.sb.st_uid != effective_uid() || f.sb.st_nlink != 1) {
    error(0, 0, _("skipping file %s, as it was replaced while being stripped"), quote(p->dst_name));
    return false;
  }
  return true;
}

} // namespace

bool extra_mode(mode_t input) {
  mode_t const mask = S_IRWXUGO | S_IFMT;
  return (input & ~mask) != 0;
}

bool install_file_in_file(char const *from, char const *to, struct cp_options const *x,
                          struct copy_run *run) {
  // An identical destination is left exactly as it is, even on a read-only file system.
  if (x->copy_only_if_needed && !need_copy(from, to, x))
    return true;

  // Every step works on the new file, which has no name or a hidden one; only when all of
  // them have succeeded does it take the destination's name. A system that turns out to
  // allow no naming of an unnamed file gets the placement again, under a hidden name.
  for (;;) {
    struct pending_file p;
    if (!copy_prepare(from, to, x, run, &p))
      return false;
    if (x->strip_program != nullptr && !strip_pending(&p, x)) {
      if (p.file.discard() != 0 && errno != ENOENT)
        error(EXIT_FAILURE, errno, _("cannot unlink %s"), to);
      return false;
    }
    if (!set_attributes(&p, x))
      return false;
    switch (copy_commit(&p, x, run)) {
    case Committed::YES:
      return true;
    case Committed::FAILED:
      return false;
    case Committed::AGAIN:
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
