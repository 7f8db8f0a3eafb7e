// File names: their last component, their directory part, joining a directory and a name,
// and whether two names denote one directory entry. All but same_name are purely textual,
// with "/" as the only separator.
#pragma once

#include <cstddef>

// A pointer into NAME at the start of its last component (trailing slashes belong to it);
// the terminating NUL for an empty name or one of slashes only.
char *last_component(char const *name);

// The length of NAME without trailing slashes, at least 1 for a non-empty name.
size_t base_len(char const *name);

// The length of FILE's directory part, without the slashes before the last component,
// but at least 1 for an absolute name.
size_t dir_len(char const *file);

// A new string with the directory part of FILE, or "." when it is empty; null when
// memory runs out. The caller frees it.
char *mdir_name(char const *file);

// As mdir_name, but memory exhaustion ends the process.
char *dir_name(char const *file);

// A new string: DIR without the trailing slashes of its last component, one "/" where
// needed, and BASE without leading slashes. When BASE_IN_RESULT is not null it receives
// where BASE starts in the result, one byte earlier for an absolute BASE unless BASE starts
// the result. Null when memory runs out. The caller frees it.
char *mfile_name_concat(char const *dir, char const *base, char **base_in_result);

// As mfile_name_concat, but memory exhaustion ends the process.
char *file_name_concat(char const *dir, char const *base, char **base_in_result);

// Whether two names denote one directory entry.
enum class name_match { DIFFERENT, SAME, FAILED };

// SAME when SOURCE and DEST have the same last component (or the same first 255 bytes of
// one where the file system cuts long names) in the same directory, compared by device and
// inode; DIFFERENT otherwise. FAILED after reporting "DIRECTORY: error" on standard error
// when a directory cannot be examined.
[[nodiscard]] name_match same_name(char const *source, char const *dest);
