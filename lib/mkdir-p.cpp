#include "mkdir-p.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "gettext.h"
#include "host.h"
#include "permissions.h"
#include "quotearg.h"

namespace {

// Calls VISIT(component, len, sep) for each leading component of FILE, left to right, but
// the "." ones: COMPONENT is its first byte, LEN its length, SEP the first '/' after it,
// which VISIT may overwrite while it works and must put back to go on. Repeated and
// trailing slashes make no component. Stops at the first nonzero result of VISIT and
// returns it; otherwise 0, with *LAST at the start of FILE's last component.
template <typename Visit> ptrdiff_t visit_ancestors(char *file, char **last, Visit &&visit) {
  char *component = file;
  char *sep = nullptr; // the first '/' after the component's last byte that is not one
  for (char *p = file; *p != '\0'; p++) {
    char *next = p + 1;
    if (*next == '/') {
      if (*p != '/')
        sep = next;
    } else if (*p == '/' && *next != '\0' && sep != nullptr) {
      ptrdiff_t const len = sep - component;
      if (!(len == 1 && component[0] == '.')) {
        ptrdiff_t const r = visit(component, len, sep);
        if (r != 0)
          return r;
      }
      component = next;
    }
  }
  *last = component;
  return 0;
}

} // namespace

int walk_ancestors(char *file, char **last, made_dir_fn made, void const *made_arg) {
  unique_fd held;
  int dir = AT_FDCWD;
  ptrdiff_t const r = visit_ancestors(file, last, [&](char *component, ptrdiff_t len, char *sep) {
    *sep = '\0';
    int flags = O_DIRECTORY;
    int make_errno = 0;
    // ".." exists when its parent does, so it is only opened.
    if (!(len == 2 && component[0] == '.' && component[1] == '.')) {
      if (mkdirat(dir, component, ANCESTOR_MODE) == 0) {
        made(file, made_arg);
        flags |= O_NOFOLLOW;
      } else {
        make_errno = errno;
      }
    }
    // Making before opening lets another run make the same ancestor at once: a failed
    // creation matters only when the ancestor cannot be opened afterwards. A descriptor
    // for the name alone needs no read permission, so an ancestor its owner cannot read
    // is passed as surely as by a change of directory.
    int const fd = open_path(dir, component, flags);
    if (fd < 0) {
      if (make_errno != 0 && errno == ENOENT)
        errno = make_errno;
      return ptrdiff_t{-1};
    }
    *sep = '/';
    held.reset(fd);
    dir = fd;
    return ptrdiff_t{0};
  });
  if (r != 0)
    return -1;
  return held.valid() ? held.release() : AT_FDCWD;
}

namespace {

constexpr mode_t any_execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr mode_t group_other_bits = S_IRWXG | S_IRWXO;
constexpr mode_t group_other_write_bits = S_IWGRP | S_IWOTH;

// Whether a file with status ST needs a change to have OWNER and GROUP (-1: either).
bool owner_differs(struct stat const &st, uid_t owner, gid_t group) {
  return (owner != static_cast<uid_t>(-1) && owner != st.st_uid) ||
         (group != static_cast<gid_t>(-1) && group != st.st_gid);
}

// Whether a directory with status ST needs a change to have OWNER, GROUP (-1: either) and
// the bits of MODE_BITS as in MODE.
bool needs_adjustment(struct stat const &st, uid_t owner, gid_t group, mode_t mode,
                      mode_t mode_bits) {
  return owner_differs(st, owner, group) || ((st.st_mode ^ mode) & mode_bits) != 0;
}

// The trailing slashes of a last component, cut while it lives: a name that ends in one
// leads through a symbolic link even to an open that follows none.
class trailing_slashes_cut {
public:
  explicit trailing_slashes_cut(char *name) : at_(name + strlen(name)) {
    while (name + 1 < at_ && at_[-1] == '/')
      at_--;
    saved_ = *at_;
    *at_ = '\0';
  }
  trailing_slashes_cut(trailing_slashes_cut const &) = delete;
  trailing_slashes_cut &operator=(trailing_slashes_cut const &) = delete;
  ~trailing_slashes_cut() { *at_ = saved_; }

private:
  char *at_;
  char saved_;
};

// The directory DIR's last component goes into: the latest operand's, kept in MEMORY,
// when DIR names the same one, else the end of a new walk over DIR's leading directories,
// which MEMORY then keeps. Sets *LAST to DIR's last component. AT_FDCWD for the working
// directory; -1 with errno when the walk fails (DIR then cut after the ancestor).
int parent_of(char *dir, char **last, struct dir_spec const &spec, struct mkdir_memory *memory) {
  (void)visit_ancestors(dir, last, [](char *, ptrdiff_t, char *) { return ptrdiff_t{0}; });
  size_t const len = static_cast<size_t>(*last - dir);
  if (memory->parent_known && memory->parent_len == len &&
      memcmp(memory->parent_name, dir, len) == 0)
    return memory->parent.valid() ? memory->parent.get() : AT_FDCWD;
  int const fd = walk_ancestors(dir, last, spec.made, spec.made_arg);
  if (fd == -1)
    return -1;
  memory->parent.reset(fd == AT_FDCWD ? -1 : fd);
  memory->made_known = false;
  memory->parent_known = len <= sizeof memory->parent_name;
  if (memory->parent_known) {
    memory->parent_len = len;
    memcpy(memory->parent_name, dir, len);
  }
  return fd;
}

// The owner of every directory this process makes, asked once per run.
uid_t own_id(struct mkdir_memory *memory) {
  if (!memory->euid_known) {
    memory->euid = geteuid();
    memory->euid_known = true;
  }
  return memory->euid;
}

// Whether mkdirat (PARENT, NAME, MKDIR_MODE), just done, gave the bits of MODE_BITS the
// values they have in MODE: the parent's set-group-ID bit and a default ACL have their say,
// so this is seen rather than worked out, once per parent (MEMORY keeps it). Only looks: a
// name swapped meanwhile shows as not done, and the adjustment then finds what it is.
bool made_exactly(struct mkdir_memory *memory, int parent, char *name, mode_t mkdir_mode,
                  mode_t mode, mode_t mode_bits) {
  // mkdir honours no set-ID bit, and nothing it does adds a permission bit.
  if (((mkdir_mode ^ mode) & mode_bits & ~S_ISGID & CHMOD_MODE_BITS) != 0)
    return false;
  if (!(memory->made_known && memory->mkdir_mode == mkdir_mode)) {
    // What another user put in its place is not taken for what mkdir gives here.
    struct stat st;
    trailing_slashes_cut const cut(name);
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != own_id(memory))
      return false;
    mode_t const made = st.st_mode & CHMOD_MODE_BITS;
    if (!memory->parent_known)
      return ((made ^ mode) & mode_bits) == 0;
    memory->made_known = true;
    memory->mkdir_mode = mkdir_mode;
    memory->made = made;
  }
  return ((memory->made ^ mode) & mode_bits) == 0;
}

// Reports that DIR could not get the owner (unless KEEP_OWNER) and mode asked for.
void report_adjust_failure(int err, bool keep_owner, char const *dir) {
  if (keep_owner)
    report_cannot_change_permissions(err, dir);
  else
    error(0, err, _("cannot change owner and permissions of %s"), quote(dir));
}

// Gives NAME, just made in PARENT, what SPEC asks for. A descriptor for the name alone
// needs no read permission; it is used only if it leads to a directory that is no link and
// belongs to this process's user, or already to the owner asked for (another run making
// the same directory at once may have given it away first): one another user made in its
// place is left alone.
int adjust_made(int parent, char *name, struct dir_spec const &spec, struct mkdir_memory *memory) {
  unique_fd fd;
  {
    trailing_slashes_cut const cut(name);
    fd.reset(open_path(parent, name, O_NOFOLLOW | O_DIRECTORY));
  }
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0)
    return -1;
  if (st.st_uid != own_id(memory) && st.st_uid != spec.owner) {
    errno = EAGAIN;
    return -1;
  }
  return adjust_directory(fd.get(), st, spec.owner, spec.group, spec.mode, spec.mode_bits);
}

// Gives NAME in PARENT, which was there before (SEEN its status), what SPEC asks for: it is
// opened as named, and adjusted only if it still is the directory that was seen.
int adjust_existing(int parent, char const *name, struct stat const &seen,
                    struct dir_spec const &spec) {
  unique_fd fd(open_path(parent, name, O_DIRECTORY));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0)
    return -1;
  if (!(st.st_dev == seen.st_dev && st.st_ino == seen.st_ino)) {
    errno = EAGAIN;
    return -1;
  }
  return adjust_directory(fd.get(), st, spec.owner, spec.group, spec.mode, spec.mode_bits);
}

} // namespace

void report_cannot_create_directory(int err, char const *shown) {
  error(0, err, _("cannot create directory %s"), shown);
}

int adjust_directory(int fd, struct stat const &st, uid_t owner, gid_t group, mode_t mode,
                     mode_t mode_bits) {
  mode_t const dir_mode = st.st_mode;
  if (!S_ISDIR(dir_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  // Bits whose value is unknown after a change of owner, which may clear them.
  mode_t indeterminate = 0;
  if (owner_differs(st, owner, group)) {
    if (fchown_any(fd, owner, group) != 0)
      return -1;
    if (dir_mode & any_execute_bits)
      indeterminate = dir_mode & SET_ID_BITS;
  }
  if ((((dir_mode ^ mode) | indeterminate) & mode_bits) == 0)
    return 0;
  return fchmod_any(fd, mode | (dir_mode & CHMOD_MODE_BITS & ~mode_bits));
}

bool make_dir_parents(char *dir, struct dir_spec const &spec, struct mkdir_memory *memory) {
  mode_t const mode = spec.mode, mode_bits = spec.mode_bits;
  bool const keep_owner =
      spec.owner == static_cast<uid_t>(-1) && spec.group == static_cast<gid_t>(-1);
  bool const keep_special_mode_bits = (mode_bits & SET_ID_BITS) == 0 && (mode & S_ISVTX) == 0;
  // Keep other users out of the new directory until its owner and special bits are final.
  mode_t mkdir_mode = mode;
  if (!keep_owner)
    mkdir_mode &= ~group_other_bits;
  else if (!keep_special_mode_bits)
    mkdir_mode &= ~group_other_write_bits;

  char *last;
  int const parent = parent_of(dir, &last, spec, memory);
  if (parent == -1) {
    // Read apart: the report's other arguments make calls, in no set order.
    int const walk_errno = errno;
    report_cannot_create_directory(walk_errno, quote(dir));
    return false;
  }

  if (mkdirat(parent, last, mkdir_mode) == 0) {
    spec.made(dir, spec.made_arg);
    // No wanted read, write or execute bit can have been lost to the creation mask.
    bool const umask_must_be_ok = (mode & mode_bits & S_IRWXUGO) == 0;
    if (keep_owner && ((keep_special_mode_bits && umask_must_be_ok) ||
                       made_exactly(memory, parent, last, mkdir_mode, mode, mode_bits)))
      return true;
    if (adjust_made(parent, last, spec, memory) == 0)
      return true;
    report_adjust_failure(errno, keep_owner, dir);
    return false;
  }
  int const mkdir_errno = errno;

  // An existing directory is reached as the user named it, links and all. One look tells
  // whether it is already as asked; only one that is not is opened.
  struct stat seen;
  int adjust_errno = ENOTDIR;
  if (fstatat(parent, last, &seen, 0) != 0) {
    adjust_errno = errno;
  } else if (S_ISDIR(seen.st_mode)) {
    if (!needs_adjustment(seen, spec.owner, spec.group, mode, mode_bits) ||
        adjust_existing(parent, last, seen, spec) == 0)
      return true;
    report_adjust_failure(errno, keep_owner, dir);
    return false;
  }
  // A name that is there but cannot be looked at is reported by that failure; one that is
  // no directory, or not there at all, by the mkdir's own error, which tells why.
  bool const absent = adjust_errno == ENOENT && mkdir_errno != EEXIST;
  if (mkdir_errno != ENOENT && adjust_errno != ENOTDIR && !absent) {
    report_adjust_failure(adjust_errno, keep_owner, dir);
    return false;
  }
  report_cannot_create_directory(mkdir_errno, quote(dir));
  return false;
}
