#include "open-safer.h"

#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>

#include "fd-safer.h"

int open_safer(char const *file, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    // mode_t is promoted to int when passed through "...".
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return fd_safer(open(file, flags, mode));
}
