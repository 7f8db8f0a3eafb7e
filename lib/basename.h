// The last component of a file name. Purely textual; "/" is the only separator.
#pragma once

#include <cstddef>

// A pointer into NAME at the start of its last component (trailing slashes belong to it);
// the terminating NUL for an empty name or one of slashes only.
char *last_component(char const *name);

// The length of NAME without trailing slashes, at least 1 for a non-empty name.
size_t base_len(char const *name);
