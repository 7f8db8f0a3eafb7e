// The directory part of a file name. Purely textual; "/" is the only separator.
#pragma once

#include <cstddef>

// The length of FILE's directory part, without the slashes before the last component,
// but at least 1 for an absolute name.
size_t dir_len(char const *file);

// A new string with the directory part of FILE, or "." when it is empty; null when
// memory runs out. The caller frees it.
char *mdir_name(char const *file);

// As mdir_name, but memory exhaustion ends the process.
char *dir_name(char const *file);
