// Allocation that ends the process with "memory exhausted" instead of returning null.
// Every result is owned by the caller and released with free.
#pragma once

#include <cstddef>
#include <cstdlib>

// Reports "memory exhausted" and exits with exit_failure; never returns.
[[noreturn]] void xalloc_die();

// malloc(N); only N == 0 may give null.
void *xmalloc(size_t n);
// realloc(P, N); with N == 0 and P not null, frees P and returns null.
void *xrealloc(void *p, size_t n);
// Room for N elements of S bytes; dies before allocating when N * S overflows.
void *xnmalloc(size_t n, size_t s);
// xrealloc for N elements of S bytes, with the overflow check of xnmalloc.
void *xnrealloc(void *p, size_t n, size_t s);
// xmalloc(N) as a character buffer.
char *xcharalloc(size_t n);
// A new copy of the S bytes at P.
void *xmemdup(void const *p, size_t s);
// A new copy of STRING with its terminating NUL.
char *xstrdup(char const *string);

// Releases what these give, for an owner such as std::unique_ptr<char, free_deleter>.
struct free_deleter {
  void operator()(void *p) const { free(p); }
};
