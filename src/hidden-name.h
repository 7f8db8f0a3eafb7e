// Hidden names: a dot and random characters nobody can predict, and the one way of taking
// one for something that is to appear under it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>

// Random characters for hidden names, drawn from the host in batches so that a file costs
// no system call of its own. Part of a run's state.
struct name_source {
  unsigned char pool[512];
  size_t left = 0;
};

// Tries to find a free hidden name before giving up.
inline constexpr int HIDDEN_NAME_TRIES = 100;

// A new hidden name, a dot and random characters from NAMES; freed by the caller. Null with
// errno set when the host gives no random bytes.
[[nodiscard]] char *new_hidden_name(name_source *names);

// Draws hidden names from NAMES until ATTEMPT(name) makes something appear under one
// (true) or fails with errno set; a name taken already (EEXIST) means another try, up to
// HIDDEN_NAME_TRIES. ARM(name) runs before each attempt, so that a signal handler knows the
// name before anything can appear under it, and DISARM(name) after one that failed. The
// name taken, freed by the caller; null with errno set (EEXIST after the last try).
template <typename Arm, typename Attempt, typename Disarm>
[[nodiscard]] char *take_hidden_name(name_source *names, Arm arm, Attempt attempt, Disarm disarm) {
  for (int i = 0; i < HIDDEN_NAME_TRIES; i++) {
    char *name = new_hidden_name(names);
    if (name == nullptr)
      return nullptr;
    arm(name);
    if (attempt(name))
      return name;
    int const saved_errno = errno;
    disarm(name);
    free(name);
    errno = saved_errno;
    if (saved_errno != EEXIST)
      return nullptr;
  }
  return nullptr;
}
