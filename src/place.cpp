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

#include "chmod-nofollow.h"
#include "copy.h"
#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "mode-bits.h"
#include "quotearg.h"
#include "safe-io.h"
#include "utimens.h"

namespace {

enum { CMP_BLOCK_SIZE = 4096 };

// Reserved once for the process; only have_same_content uses them.
char a_buff[CMP_BLOCK_SIZE];
char b_buff[CMP_BLOCK_SIZE];

// A read error counts as a difference: taking it for the end of the file would leave a
// destination that was never compared and call it up to date.
bool have_same_content(int a_fd, int b_fd) {
  for (;;) {
    size_t size = full_read(a_fd, a_buff, sizeof a_buff);
    if (size < sizeof a_buff && errno != 0)
      return false;
    if (size == 0)
      return true;
    size_t b_size = full_read(b_fd, b_buff, sizeof b_buff);
    if (b_size != size || (b_size < sizeof b_buff && errno != 0))
      return false;
    if (memcmp(a_buff, b_buff, size) != 0)
      return false;
  }
}

bool need_copy(char const *src_name, char const *dest_name, struct place_request const *req) {
  struct stat src_sb, dest_sb;

  if (extra_mode(req->mode))
    return true;
  if (lstat(src_name, &src_sb) != 0)
    return true;
  if (lstat(dest_name, &dest_sb) != 0)
    return true;
  if (!S_ISREG(src_sb.st_mode) || !S_ISREG(dest_sb.st_mode) || extra_mode(src_sb.st_mode) ||
      extra_mode(dest_sb.st_mode))
    return true;
  if (src_sb.st_size != dest_sb.st_size || (dest_sb.st_mode & CHMOD_MODE_BITS) != req->mode)
    return true;

  if (req->owner_id == static_cast<uid_t>(-1)) {
    errno = 0;
    uid_t ruid = getuid();
    if ((ruid == static_cast<uid_t>(-1) && errno != 0) || dest_sb.st_uid != ruid)
      return true;
  } else if (dest_sb.st_uid != req->owner_id)
    return true;

  if (req->group_id == static_cast<gid_t>(-1)) {
    errno = 0;
    gid_t rgid = getgid();
    if ((rgid == static_cast<gid_t>(-1) && errno != 0) || dest_sb.st_gid != rgid)
      return true;
  } else if (dest_sb.st_gid != req->group_id)
    return true;

  int src_fd = open_safer(src_name, O_RDONLY | O_CLOEXEC);
  if (src_fd < 0)
    return true;
  int dest_fd = open_safer(dest_name, O_RDONLY | O_CLOEXEC);
  if (dest_fd < 0) {
    close(src_fd);
    return true;
  }
  bool content_match = have_same_content(src_fd, dest_fd);
  close(src_fd);
  close(dest_fd);
  return !content_match;
}

bool copy_file(char const *from, char const *to, struct place_request const *req) {
  if (req->copy_only_if_needed && !need_copy(from, to, req))
    return true;
  bool copy_into_self;
  return copy(from, to, false, req->x, &copy_into_self, nullptr);
}

bool strip(char const *name, struct place_request const *req) {
  // A name that begins with "-" would be taken for an option by the strip program.
  char *dot_name = nullptr;
  if (name[0] == '-')
    name = dot_name = file_name_concat(".", name, nullptr);

  // The child would write out whatever is still buffered here a second time.
  fflush(stdout);

  bool ok = true;
  pid_t pid = fork();
  if (pid == -1) {
    error(0, errno, _("fork system call failed"));
    ok = false;
  } else if (pid == 0) {
    execlp(req->strip_program, req->strip_program, name, static_cast<char *>(nullptr));
    // The parent closes the standard streams and reports their errors; the child must
    // not report them a second time through the at-exit routines.
    error(0, errno, _("cannot run %s"), req->strip_program);
    _exit(EXIT_FAILURE);
  } else {
    int status;
    if (waitpid(pid, &status, 0) < 0) {
      error(0, errno, _("waiting for strip"));
      ok = false;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error(0, 0, _("strip process terminated abnormally"));
      ok = false;
    }
  }
  free(dot_name);
  return ok;
}

bool change_timestamps(struct stat const *src_sb, char const *dest) {
  struct timespec const timespec[2] = {src_sb->st_atim, src_sb->st_mtim};
  if (utimens(dest, timespec) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote(dest));
    return false;
  }
  return true;
}

bool change_attributes(char const *name, struct place_request const *req) {
  if ((req->owner_id != static_cast<uid_t>(-1) || req->group_id != static_cast<gid_t>(-1)) &&
      lchown(name, req->owner_id, req->group_id) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote(name));
    return false;
  }
  // The name was just made a regular file; a symbolic link found there now was put by
  // someone else, and following it would change the mode of an arbitrary file.
  if (chmod_no_follow(name, req->mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote(name));
    return false;
  }
  return true;
}

} // namespace

bool extra_mode(mode_t input) {
  mode_t const mask = S_IRWXUGO | S_IFMT;
  return (input & ~mask) != 0;
}

bool install_file_in_file(char const *from, char const *to, struct place_request const *req) {
  struct cp_options const *x = req->x;
  struct stat from_sb;
  if (x->preserve_timestamps && stat(from, &from_sb) != 0) {
    error(0, errno, _("cannot stat %s"), quote(from));
    return false;
  }
  if (!copy_file(from, to, req))
    return false;
  if (req->strip_files && !strip(to, req)) {
    if (unlink(to) != 0)
      error(EXIT_FAILURE, errno, _("cannot unlink %s"), to);
    return false;
  }
  // An unstripped regular file got its times from the copy engine, on the open file.
  if (x->preserve_timestamps && (req->strip_files || !S_ISREG(from_sb.st_mode)) &&
      !change_timestamps(&from_sb, to))
    return false;
  return change_attributes(to, req);
}

bool install_file_in_dir(char const *from, char const *to_dir, struct place_request const *req) {
  char const *from_base = last_component(from);
  char *to = file_name_concat(to_dir, from_base, nullptr);
  bool ret = install_file_in_file(from, to, req);
  free(to);
  return ret;
}
