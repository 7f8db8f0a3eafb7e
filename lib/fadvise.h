// Access-pattern hints for open files.
#pragma once

#include <sys/types.h>

enum fadvice_t {
  FADVISE_NORMAL = 0,
  FADVISE_SEQUENTIAL = 1,
  FADVISE_NOREUSE = 2,
  FADVISE_DONTNEED = 3,
  FADVISE_WILLNEED = 4,
  FADVISE_RANDOM = 5,
};

// Hints that the LEN bytes of FD from OFFSET (0 and 0: the whole file) will be used as
// ADVICE says. A hint only: a refused hint reports nothing and leaves errno alone.
void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice);
