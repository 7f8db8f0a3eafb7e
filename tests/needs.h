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
