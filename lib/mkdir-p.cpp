#include "mkdir-p.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "host.h"
#include "permissions.h"
#include "quotearg.h"
#include "safe-io.h"
#include "savewd.h"

ptrdiff_t mkancesdirs(char *file, struct savewd *wd,
                      int (*make_dir)(char const *, char const *, void *), void *make_dir_arg) {
  char *last;
  ptrdiff_t const r = visit_ancestors(file, &last, [&](char *component, ptrdiff_t len, char *sep) {
    int make_dir_errno = 0;
    int chdir_options = 0;
    *sep = '\0';
    // ".." exists when its parent does, so it is only entered.
    if (!(len == 2 && component[0] == '.' && component[1] == '.')) {
      int r = make_dir(file, component, make_dir_arg);
      // What was just made is entered only if it is still that directory, never
      // through a link put in its place.
      if (r == 0)
        chdir_options |= SAVEWD_EXPECT_READABLE | SAVEWD_NOFOLLOW;
      else if (r == -1)
        make_dir_errno = errno;
    }
    // Creating before entering lets another process make the same ancestor at once:
    // a failed creation matters only when the ancestor cannot be entered afterwards.
    int chdir_result = savewd_chdir(wd, component, chdir_options, nullptr);
    if (chdir_result != -1)
      *sep = '/';
    if (chdir_result != 0 && make_dir_errno != 0 && errno == ENOENT)
      errno = make_dir_errno;
    return static_cast<ptrdiff_t>(chdir_result);
  });
  return r != 0 ? r : last - file;
}

namespace {

constexpr mode_t any_execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;

} // namespace

namespace {

// Whether a directory with status ST needs a change to have OWNER, GROUP (-1: either) and
// the bits of MODE_BITS as in MODE.
bool needs_adjustment(struct stat const &st, uid_t owner, gid_t group, mode_t mode,
                      mode_t mode_bits) {
  return (owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
         (group != static_cast<gid_t>(-1) && group != st.st_gid) ||
         ((st.st_mode ^ mode) & mode_bits) != 0;
}

// dirchownmod for the directory whose status ST has just been taken through FD or DIR;
// FD is left open.
int adjust_seen(int fd, char const *dir, mode_t mkdir_mode, struct stat const &st, uid_t owner,
                gid_t group, mode_t mode, mode_t mode_bits) {
  mode_t dir_mode = st.st_mode;
  if (!S_ISDIR(dir_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  int result = 0;
  // Bits whose value is unknown after a change of owner, which may clear them.
  mode_t indeterminate = 0;

  if ((owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
      (group != static_cast<gid_t>(-1) && group != st.st_gid)) {
    // A directory made just now must not be reached through a link put in its place;
    // an existing one may have been named through a link on purpose.
    if (0 <= fd)
      result = fchown_any(fd, owner, group);
    else if (mkdir_mode != static_cast<mode_t>(-1))
      result = lchown(dir, owner, group);
    else
      result = chown(dir, owner, group);
    if (result == 0 && (dir_mode & any_execute_bits))
      indeterminate = dir_mode & SET_ID_BITS;
  }

  if (result == 0 && (((dir_mode ^ mode) | indeterminate) & mode_bits)) {
    mode_t chmod_mode = mode | (dir_mode & CHMOD_MODE_BITS & ~mode_bits);
    result = 0 <= fd ? fchmod_any(fd, chmod_mode) : chmod(dir, chmod_mode);
  }
  return result;
}

// Closes FD, whose directory's adjustment gave RESULT; the result of both together.
int close_adjusted(int fd, int result) {
  if (result == 0)
    return close(fd);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return result;
}

} // namespace

int dirchownmod(int fd, char const *dir, mode_t mkdir_mode, uid_t owner, gid_t group, mode_t mode,
                mode_t mode_bits) {
  struct stat st;
  int result = 0 <= fd ? fstat(fd, &st) : stat(dir, &st);
  if (result == 0)
    result = adjust_seen(fd, dir, mkdir_mode, st, owner, group, mode, mode_bits);
  return 0 <= fd ? close_adjusted(fd, result) : result;
}

namespace {

constexpr mode_t group_other_bits = S_IRWXG | S_IRWXO;
constexpr mode_t group_other_write_bits = S_IWGRP | S_IWOTH;

// The caller's ancestor callback, noting whether it made any.
struct ancestor_call {
  int (*make_ancestor)(char const *, char const *, void *);
  void *options;
  bool made;
};

int make_counted_ancestor(char const *dir, char const *component, void *arg) {
  auto *call = static_cast<ancestor_call *>(arg);
  int r = call->make_ancestor(dir, component, call->options);
  if (r == 0)
    call->made = true;
  return r;
}

// Whether DIR has an ancestor for the walk to deal with: a byte other than "/" before its
// last component.
bool has_ancestors(char const *dir) {
  char const *const base = last_component(dir);
  return std::any_of(dir, static_cast<char const *>(base), [](char c) { return c != '/'; });
}

// Whether mkdir (NAME, MKDIR_MODE), just done, gave the bits of MODE_BITS the values they
// have in MODE: the creation mask, the parent's set-group-ID bit and a default ACL all have
// their say, so this is seen rather than worked out. Only looks: a name swapped meanwhile
// shows as not done, and the adjustment then finds what it is.
bool made_exactly(struct mkdir_memory *memory, char const *name, mode_t mkdir_mode, mode_t mode,
                  mode_t mode_bits) {
  // mkdir honours no set-ID bit, and nothing it does adds a permission bit.
  if (((mkdir_mode ^ mode) & mode_bits & ~S_ISGID & CHMOD_MODE_BITS) != 0)
    return false;
  size_t const parent_len = static_cast<size_t>(last_component(name) - name);
  unsigned long epoch = savewd_epoch();
  // What mkdir gave, in a parent named the same way from the working directory as it
  // stood at a saver's epoch, to a directory asked for with a given mode. The same request
  // there gives the same again, so one look serves every operand with that parent; a
  // change the parent undergoes meanwhile is no different from one made just after the run.
  mkdir_memory &last = *memory;
  if (!(last.known && last.epoch == epoch && last.mkdir_mode == mkdir_mode &&
        last.parent_len == parent_len && memcmp(last.parent, name, parent_len) == 0)) {
    // What another user put in its place is not taken for what mkdir gives here.
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      return false;
    mode_t made = st.st_mode & CHMOD_MODE_BITS;
    if (sizeof last.parent < parent_len)
      return ((made ^ mode) & mode_bits) == 0;
    last.known = true;
    last.epoch = epoch;
    last.mkdir_mode = mkdir_mode;
    last.made = made;
    last.parent_len = parent_len;
    memcpy(last.parent, name, parent_len);
  }
  return ((last.made ^ mode) & mode_bits) == 0;
}

// Reports that DIR could not get the owner (unless KEEP_OWNER) and mode asked for.
void report_adjust_failure(int err, bool keep_owner, char const *dir) {
  error(0, err,
        keep_owner ? _("cannot change permissions of %s")
                   : _("cannot change owner and permissions of %s"),
        quote(dir));
}

} // namespace

bool make_dir_parents(char *dir, struct savewd *wd, struct mkdir_memory *memory,
                      int (*make_ancestor)(char const *, char const *, void *), void *options,
                      mode_t mode, void (*announce)(char const *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group) {
  // A working directory lost with an earlier operand leaves no base for a relative name.
  int mkdir_errno = dir[0] == '/' ? 0 : savewd_errno(wd);
  if (mkdir_errno != 0) {
    error(0, mkdir_errno, _("cannot create directory %s"), quote(dir));
    return false;
  }

  bool keep_owner = owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
  bool keep_special_mode_bits = (mode_bits & SET_ID_BITS) == 0 && (mode & S_ISVTX) == 0;
  // Keep other users out of the new directory until its owner and special bits are final.
  mode_t mkdir_mode = mode;
  if (!keep_owner)
    mkdir_mode &= ~group_other_bits;
  else if (!keep_special_mode_bits)
    mkdir_mode &= ~group_other_write_bits;

  // When every ancestor is there already, one mkdir of the whole name does what the walk
  // would, without entering them; any other failure leaves the walk to find out why. Right
  // after a walk that had to make ancestors, the next name most likely needs one too.
  ptrdiff_t prefix_len = 0;
  bool walk = true;
  int made = -1;
  if (memory->whole_name_first && has_ancestors(dir)) {
    made = mkdir(dir, mkdir_mode);
    walk = made != 0 && errno != EEXIST;
    if (!walk)
      mkdir_errno = errno;
  }
  if (walk) {
    ancestor_call call = {make_ancestor, options, false};
    prefix_len = mkancesdirs(dir, wd, make_counted_ancestor, &call);
    memory->whole_name_first = !call.made;
    if (prefix_len < -1)
      return true;
    if (prefix_len < 0) {
      error(0, errno, _("cannot create directory %s"), quote(dir));
      return false;
    }
    made = mkdir(dir + prefix_len, mkdir_mode);
    mkdir_errno = errno;
  }
  char *last = dir + prefix_len;

  if (made == 0) {
    mkdir_errno = 0;
    announce(dir, options);
    // No wanted read, write or execute bit can have been lost to the creation mask.
    bool umask_must_be_ok = (mode & mode_bits & S_IRWXUGO) == 0;
    if (keep_owner && ((keep_special_mode_bits && umask_must_be_ok) ||
                       made_exactly(memory, last, mkdir_mode, mode, mode_bits)))
      return true;
    // Adjusted through a descriptor of the name itself, which needs no read permission,
    // so a link put in its place is never followed.
    int fd = open_path(AT_FDCWD, last, O_NOFOLLOW | O_DIRECTORY);
    if (0 <= fd && dirchownmod(fd, last, mkdir_mode, owner, group, mode, mode_bits) == 0)
      return true;
    report_adjust_failure(errno, keep_owner, dir);
    return false;
  }

  // An existing directory is reached as the user named it, links and all. One look tells
  // whether it is already as asked; only one that is not is opened, and adjusted only if
  // the name still leads to the directory that was seen.
  struct stat seen;
  if (stat(last, &seen) == 0 && S_ISDIR(seen.st_mode)) {
    if (!needs_adjustment(seen, owner, group, mode, mode_bits))
      return true;
    int fd = open_path(AT_FDCWD, last, O_DIRECTORY);
    struct stat st;
    int result = fd < 0 ? -1 : fstat(fd, &st);
    if (result == 0 && !(st.st_dev == seen.st_dev && st.st_ino == seen.st_ino)) {
      errno = EAGAIN;
      result = -1;
    }
    if (result == 0)
      result = adjust_seen(fd, last, static_cast<mode_t>(-1), st, owner, group, mode, mode_bits);
    if (0 <= fd)
      result = close_adjusted(fd, result);
    if (result == 0)
      return true;
    report_adjust_failure(errno, keep_owner, dir);
    return false;
  }

  int open_result[2];
  int chdir_result = savewd_chdir(wd, last, SAVEWD_NO_CHDIR_IF_OPENED, open_result);
  if (chdir_result < -1)
    return true;
  char const *subdir = chdir_result == 0 ? "." : last;
  if (dirchownmod(open_result[0], subdir, static_cast<mode_t>(-1), owner, group, mode, mode_bits) ==
      0)
    return true;
  int adjust_errno = errno;
  // An existing name shows itself only through the failed adjustment: report that
  // failure unless the name is no directory or its parent is missing. A name that is not
  // there either was never made, and the mkdir's own error tells why.
  bool const absent = adjust_errno == ENOENT && mkdir_errno != EEXIST;
  if (mkdir_errno != ENOENT && adjust_errno != ENOTDIR && !absent) {
    report_adjust_failure(adjust_errno, keep_owner, dir);
    return false;
  }

  error(0, mkdir_errno, _("cannot create directory %s"), quote(dir));
  return false;
}
