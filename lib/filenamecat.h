// Joining a directory name and a file name.
#pragma once

// A new string: DIR without the trailing slashes of its last component, one "/" where
// needed, and BASE without leading slashes. When BASE_IN_RESULT is not null it receives
// where BASE starts in the result, one byte earlier for an absolute BASE unless BASE starts
// the result. Null when memory runs out. The caller frees it.
char *mfile_name_concat(char const *dir, char const *base, char **base_in_result);

// As mfile_name_concat, but memory exhaustion ends the process.
char *file_name_concat(char const *dir, char const *base, char **base_in_result);
