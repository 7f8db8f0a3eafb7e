#include "mkancesdirs.h"

#include <cerrno>

#include "savewd.h"

ptrdiff_t mkancesdirs(char *file, struct savewd *wd,
                      int (*make_dir)(char const *, char const *, void *), void *make_dir_arg) {
  // Start of the current component, and the first "/" after its last non-"/" byte.
  char *component = file;
  char *sep = nullptr;

  for (char *p = file; *p != '\0'; p++) {
    char *next = p + 1;
    if (*next == '/') {
      if (*p != '/')
        sep = next;
    } else if (*p == '/' && *next != '\0' && sep != nullptr) {
      ptrdiff_t len = sep - component;
      if (!(len == 1 && component[0] == '.')) {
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
        if (chdir_result != 0) {
          if (make_dir_errno != 0 && errno == ENOENT)
            errno = make_dir_errno;
          return chdir_result;
        }
      }
      component = next;
    }
  }

  return component - file;
}
