// Matching a command-line keyword, or an unambiguous abbreviation of it, against a list.
#pragma once

#include <cstddef>

// A function that ends the process after a failed match; it never returns.
using argmatch_exit_fn = void (*)(void);

// The exit function of the keyword matchers that have no better one, process-wide.
// Initially a function that exits with exit_failure; the front end points it at its
// own routine that prints the usage hint and exits with status 1.
extern void (*argmatch_die)(void);

// The index of ARG in the null-terminated ARGLIST: an exact match at once, else the one
// keyword ARG abbreviates. -1 when nothing matches, -2 when ARG abbreviates keywords whose
// values differ. VALLIST (may be null: all values differ) holds VALSIZE bytes per keyword.
ptrdiff_t argmatch(char const *arg, char const *const *arglist, void const *vallist,
                   size_t valsize);

// Reports on standard error (status 0) that VALUE is invalid (PROBLEM -1) or ambiguous
// (PROBLEM -2) for CONTEXT. Uses quoting slots 0 and 1.
void argmatch_invalid(char const *context, char const *value, ptrdiff_t problem);

// Writes "Valid arguments are:" and the keywords of ARGLIST to standard error, one line
// per run of keywords sharing a value. VALLIST as for argmatch.
void argmatch_valid(char const *const *arglist, void const *vallist, size_t valsize);

// argmatch; on failure reports the problem, lists the valid keywords and calls EXIT_FN,
// which must not return.
ptrdiff_t __xargmatch_internal(char const *context, char const *arg, char const *const *arglist,
                               void const *vallist, size_t valsize, argmatch_exit_fn exit_fn);
