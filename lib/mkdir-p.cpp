#include "mkdir-p.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "dirchownmod.h"
#include "error.h"
#include "gettext.h"
#include "mkancesdirs.h"
#include "mode-bits.h"
#include "open-safer.h"
#include "quotearg.h"
#include "savewd.h"

namespace {

constexpr mode_t group_other_bits = S_IRWXG | S_IRWXO;
constexpr mode_t group_other_write_bits = S_IWGRP | S_IWOTH;

// Local file systems whose new directories get exactly the bits asked of mkdir, less the
// creation mask, plus the parent's set-group-ID bit, unless a default ACL says otherwise.
// Elsewhere (network, foreign and user-space file systems) only a status tells.
constexpr unsigned long plain_file_systems[] = {
    0xEF53,     // ext2, ext3, ext4
    0x58465342, // xfs
    0x9123683E, // btrfs
    0x01021994, // tmpfs
    0x858458F6, // ramfs
    0xF2F52010, // f2fs
    0x794C7630, // overlay
};

// What the working directory gives to a directory made in it. Taken once and reused while
// the saver's epoch stays; a change the parent undergoes meanwhile is no different from
// one made just after the run.
struct parent_facts {
  bool known;
  unsigned long epoch; // savewd_epoch() when taken
  bool plain;          // new directories get exactly the asked bits but the mask's...
  mode_t umask;        // ...and set-group-ID, when the parent has it
  bool set_group_id;
};
parent_facts cwd_facts;

bool plain_file_system(unsigned long type) {
  for (unsigned long t : plain_file_systems)
    if (t == type)
      return true;
  return false;
}

parent_facts const &facts_of_cwd() {
  unsigned long epoch = savewd_epoch();
  if (cwd_facts.known && cwd_facts.epoch == epoch)
    return cwd_facts;
  struct stat st;
  struct statfs fs;
  cwd_facts = {true, epoch, false, umask(0), false};
  if (cwd_facts.umask != 0)
    umask(cwd_facts.umask);
  if (stat(".", &st) == 0 && statfs(".", &fs) == 0 &&
      plain_file_system(static_cast<unsigned long>(fs.f_type))) {
    // A default ACL takes bits away from what mkdir asks for.
    bool default_acl = !(getxattr(".", "system.posix_acl_default", nullptr, 0) < 0 &&
                         (errno == ENODATA || errno == EOPNOTSUPP));
    cwd_facts.plain = !default_acl;
    cwd_facts.set_group_id = (st.st_mode & S_ISGID) != 0;
  }
  return cwd_facts;
}

// Whether NAME, relative and without a "/" but trailing ones, names an entry of the
// working directory.
bool entry_of_cwd(char const *name) {
  if (name[0] == '/')
    return false;
  char const *slash = strchr(name, '/');
  if (slash == nullptr)
    return true;
  while (*slash == '/')
    slash++;
  return *slash == '\0';
}

// Whether mkdir (NAME, MKDIR_MODE), just done, can only have given the bits of MODE_BITS
// the values they have in MODE, so that no status is needed to know.
bool made_exactly(char const *name, mode_t mkdir_mode, mode_t mode, mode_t mode_bits) {
  if ((mkdir_mode & ~S_IRWXUGO) != 0 || !entry_of_cwd(name))
    return false;
  parent_facts const &facts = facts_of_cwd();
  if (!facts.plain)
    return false;
  mode_t made = (mkdir_mode & ~facts.umask) | (facts.set_group_id ? S_ISGID : 0);
  return ((made ^ mode) & mode_bits) == 0;
}

} // namespace

bool make_dir_parents(char *dir, struct savewd *wd,
                      int (*make_ancestor)(char const *, char const *, void *), void *options,
                      mode_t mode, void (*announce)(char const *, void *), mode_t mode_bits,
                      uid_t owner, gid_t group, bool preserve_existing) {
  // A working directory lost with an earlier operand leaves no base for a relative name.
  int mkdir_errno = dir[0] == '/' ? 0 : savewd_errno(wd);

  if (mkdir_errno == 0) {
    ptrdiff_t prefix_len = 0;
    int chdir_options = SAVEWD_NO_CHDIR_IF_OPENED;

    if (make_ancestor != nullptr) {
      prefix_len = mkancesdirs(dir, wd, make_ancestor, options);
      if (prefix_len < -1)
        return true;
      if (prefix_len < 0)
        mkdir_errno = errno;
    }

    if (0 <= prefix_len) {
      char *last = dir + prefix_len;
      bool keep_owner = owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
      bool keep_special_mode_bits = (mode_bits & SET_ID_BITS) == 0 && (mode & S_ISVTX) == 0;
      // Keep other users out of the new directory until its owner and special bits are final.
      mode_t mkdir_mode = mode;
      if (!keep_owner)
        mkdir_mode &= ~group_other_bits;
      else if (!keep_special_mode_bits)
        mkdir_mode &= ~group_other_write_bits;

      if (mkdir(last, mkdir_mode) == 0) {
        // No wanted read, write or execute bit can have been lost to the creation mask.
        bool umask_must_be_ok = (mode & mode_bits & S_IRWXUGO) == 0;
        announce(dir, options);
        preserve_existing = keep_owner && ((keep_special_mode_bits && umask_must_be_ok) ||
                                           made_exactly(last, mkdir_mode, mode, mode_bits));
      } else {
        mkdir_errno = errno;
        mkdir_mode = static_cast<mode_t>(-1);
      }

      if (preserve_existing) {
        if (mkdir_errno == 0)
          return true;
        if (mkdir_errno != ENOENT && make_ancestor != nullptr) {
          struct stat st;
          if (stat(last, &st) == 0 && S_ISDIR(st.st_mode))
            return true;
        }
      } else if (mkdir_errno == 0) {
        // Made just now: adjusted through a descriptor of the name itself, which needs no
        // read permission, so a link put in its place is never followed.
        int fd = open_safer(last, O_PATH | O_NOFOLLOW | O_DIRECTORY);
        if (0 <= fd && dirchownmod(fd, last, mkdir_mode, owner, group, mode, mode_bits) == 0)
          return true;
        error(0, errno,
              keep_owner ? _("cannot change permissions of %s")
                         : _("cannot change owner and permissions of %s"),
              quote(dir));
        return false;
      } else {
        int open_result[2];
        int chdir_result = savewd_chdir(wd, last, chdir_options, open_result);
        if (chdir_result < -1)
          return true;
        char const *subdir = chdir_result == 0 ? "." : last;
        if (dirchownmod(open_result[0], subdir, mkdir_mode, owner, group, mode, mode_bits) == 0)
          return true;
        int adjust_errno = errno;
        // An existing name shows itself only through the failed adjustment: report that
        // failure unless the name is no directory or its parent is missing.
        if (mkdir_errno != ENOENT && make_ancestor != nullptr && adjust_errno != ENOTDIR) {
          error(0, adjust_errno,
                keep_owner ? _("cannot change permissions of %s")
                           : _("cannot change owner and permissions of %s"),
                quote(dir));
          return false;
        }
      }
    }
  }

  error(0, mkdir_errno, _("cannot create directory %s"), quote(dir));
  return false;
}
