// The version text: version line, notice, licence paragraph and authors.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Writes the version text of COMMAND_NAME (may be null) in PACKAGE at VERSION to STREAM,
// crediting AUTHORS (N_AUTHORS names; at least one, else the process aborts). Write errors
// are left in STREAM's error indicator.
void version_etc_arn(FILE *stream, char const *command_name, char const *package,
                     char const *version, char const *const *authors, size_t n_authors);

// As version_etc_arn, with the author names from AUTHORS up to a null pointer (at most 10
// are read).
void version_etc_va(FILE *stream, char const *command_name, char const *package,
                    char const *version, va_list authors);

// As version_etc_va, with the author names as further arguments ending with a null pointer.
void version_etc(FILE *stream, char const *command_name, char const *package, char const *version,
                 /* char const *author, */...) __attribute__((sentinel));
