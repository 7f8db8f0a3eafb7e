#include "mkdir-p.h"

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

#include "diagnostics.h"
#include "dirchownmod.h"
#include "gettext.h"
#include "mkancesdirs.h"
#include "mode-bits.h"
#include "quotearg.h"
#include "savewd.h"

namespace {

constexpr mode_t group_other_bits = S_IRWXG | S_IRWXO;
constexpr mode_t group_other_write_bits = S_IWGRP | S_IWOTH;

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
        preserve_existing = keep_owner && keep_special_mode_bits && umask_must_be_ok;
        if (mode & S_IRUSR)
          chdir_options |= SAVEWD_EXPECT_READABLE;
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
        if (mkdir_errno == 0 ||
            (mkdir_errno != ENOENT && make_ancestor != nullptr && adjust_errno != ENOTDIR)) {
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
