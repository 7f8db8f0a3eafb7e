// What a test needs from the machine. A test whose need is not met skips with a one-line
// reason instead of failing, so that the suite runs as an ordinary user too.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

// Skips the current test unless the process runs as root; WHAT says what root is for.
#define NEEDS_ROOT(what)                                                                           \
  do {                                                                                             \
    if (geteuid() != 0)                                                                            \
      GTEST_SKIP() << "needs root to " << (what);                                                  \
  } while (0)

// Skips the current test unless the process can run the program as nobody: it is root, or
// it already is nobody. WHAT says what nobody is for.
#define NEEDS_NOBODY(what)                                                                         \
  do {                                                                                             \
    if (geteuid() != 0 && !(geteuid() == 65534 && getegid() == 65534))                             \
      GTEST_SKIP() << "needs root or nobody to run as nobody to " << (what);                       \
  } while (0)
