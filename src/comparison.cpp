// The comparison of -C: the destination opened where it would be placed, its attributes and
// then its bytes held against the source's.

#include "comparison.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "host.h"
#include "permissions.h"
#include "pinned-directory.h"
#include "xalloc.h"

namespace {

// A file that fits is read whole with one call; a larger one in blocks of this size, large
// enough that the calls cost little beside the copying of the data.
constexpr size_t CMP_BLOCK_SIZE = 128 * 1024;

// Reads from FD at OFFSET into BUF until NEED bytes are in, asking for up to ROOM (at least
// NEED) at a time; always reads once. Returns the bytes read, up to ROOM, or -1 after a
// failed read. The file's own offset stays where it was, for the copy that may follow.
ssize_t read_at_least(int fd, off_t offset, char *buf, size_t need, size_t room) {
  size_t got = 0;
  do {
    ssize_t n;
    while ((n = pread(fd, buf + got, room - got, offset + static_cast<off_t>(got))) < 0 &&
           errno == EINTR) {
    }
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
bool have_same_content(int a_fd, int b_fd, off_t size, struct copy_run *run) {
  // Made once for the run, at its first comparison; pages are touched only as far as the
  // files reach.
  if (run->compare_buffers == nullptr)
    run->compare_buffers = xcharalloc(2 * CMP_BLOCK_SIZE);
  char *const a_buff = run->compare_buffers;
  char *const b_buff = a_buff + CMP_BLOCK_SIZE;
  off_t left = size;
  for (off_t at = 0;; at += CMP_BLOCK_SIZE) {
    size_t const room = left < static_cast<off_t>(CMP_BLOCK_SIZE) ? left + 1 : CMP_BLOCK_SIZE;
    size_t const need = left < static_cast<off_t>(room) ? static_cast<size_t>(left) : room;
    if (read_at_least(a_fd, at, a_buff, need, room) != static_cast<ssize_t>(need) ||
        read_at_least(b_fd, at, b_buff, need, room) != static_cast<ssize_t>(need) ||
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

// Who can change the entries of the directory D: asked of the directory once per run.
entry_changers entries_changed_by(dest_dir *d) {
  if (d->writers == dest_dir::changers::UNASKED) {
    struct stat st;
    bool const ours = fstatat(d->fd, ".", &st, 0) == 0 && st.st_uid == effective_uid() &&
                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    d->writers = ours ? dest_dir::changers::THIS_USER : dest_dir::changers::OTHERS;
  }
  return d->writers == dest_dir::changers::THIS_USER ? entry_changers::THIS_USER
                                                     : entry_changers::OTHERS;
}

} // namespace

bool extra_mode(mode_t input) {
  mode_t const mask = S_IRWXUGO | S_IFMT;
  return (input & ~mask) != 0;
}

bool need_copy(struct source_file const *source, char const *dest_name,
               struct cp_options const *req, struct copy_run *run) {
  if (extra_mode(req->mode))
    return true;

  // The source is compared through the descriptor the copy would read, so the file
  // compared is the file copied; one that is not a regular file is copied, not compared.
  if (!source->fd.valid() || source->status_errno != 0 || !S_ISREG(source->sb.st_mode))
    return true;
  struct stat const &src_sb = source->sb;
  // The destination is looked at in the directory it would be placed in, which -D may have
  // handed over already; one that cannot be opened is for the copy to report. Only a
  // regular file is opened: a link, a FIFO or a device under the name means a copy.
  if (!pin_directory(&run->dir, dest_name))
    return true;
  struct stat dest_sb;
  unique_fd dest(open_regular(run->dir.fd(), entry_name(dest_name), &dest_sb,
                              entries_changed_by(run->dir.get())));
  if (!dest.valid())
    return true;

  uid_t const owner = req->owner_id == static_cast<uid_t>(-1) ? real_uid() : req->owner_id;
  gid_t const group = req->group_id == static_cast<gid_t>(-1) ? real_gid() : req->group_id;
  bool const same_attributes = !extra_mode(src_sb.st_mode) && !extra_mode(dest_sb.st_mode) &&
                               src_sb.st_size == dest_sb.st_size &&
                               (dest_sb.st_mode & CHMOD_MODE_BITS) == req->mode &&
                               dest_sb.st_uid == owner && dest_sb.st_gid == group;
  // A fresh placement carries no extended access-list entries and no capabilities, so a
  // destination with either is not what it would give.
  bool const content_match = same_attributes &&
                             permission_extras_of(dest.get()) == permission_extras::none &&
                             have_same_content(source->fd.get(), dest.get(), src_sb.st_size, run);
  return !content_match;
}
