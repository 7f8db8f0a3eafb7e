// Changing the mode of a name without following a symbolic link there.
#pragma once

#include <sys/types.h>

// Sets the mode of NAME to MODE; a symbolic link at NAME is not followed, and the call
// then fails with EOPNOTSUPP (links have no mode of their own here). Returns 0, or -1
// with errno set.
int chmod_no_follow(char const *name, mode_t mode);
