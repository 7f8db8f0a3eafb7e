// Internals of the quoting module, declared apart for its tests. The program includes
// quotearg.h only.
#pragma once

#include <cstddef>

#include "quotearg.h"

// A quoting request. QUOTE_THESE_TOO holds 256 bits: byte value c is bit c % 32 of word
// c / 32, and each byte in the set gets a backslash before it.
struct quoting_options {
  enum quoting_style style;
  int flags;
  unsigned int quote_these_too[8];
};

// A record of style STYLE with no flags and an empty set.
struct quoting_options quoting_options_from_style(enum quoting_style style);

// One quotation mark for MSGID "`" (opening) or "'" (closing): the translation in the
// current text domain if there is one, else the curly marks of a UTF-8 or GB18030
// locale, else an apostrophe. The result is static or owned by the message catalogue.
char const *gettext_quote(char const *msgid, enum quoting_style s);

// Quotes ARG into slot N as OPTIONS ask and returns the slot's buffer. ARGSIZE SIZE_MAX
// means ARG ends at its first NUL. Preserves errno; grows the slot array and the slot's
// buffer as needed (they only grow); aborts when N is negative; dies when out of memory.
char *quotearg_n_options(int n, char const *arg, size_t argsize,
                         struct quoting_options const *options);

// Quotes the ARGSIZE bytes of ARG (up to its first NUL when ARGSIZE is SIZE_MAX) into
// BUFFER, storing at most BUFFERSIZE bytes, and returns the length of the whole result
// without its NUL, which is stored only if there is room. With BUFFERSIZE 0 it only
// measures. FLAGS bit 1 drops NUL bytes inside an explicit ARGSIZE; otherwise they are
// escaped as octal. QUOTE_THESE_TOO may be null.
size_t quotearg_buffer_restyled(char *buffer, size_t buffersize, char const *arg, size_t argsize,
                                enum quoting_style quoting_style, int flags,
                                unsigned int const *quote_these_too);

// The number of slots now in the slot array.
unsigned quotearg_slot_count();

// The capacity in bytes of slot N's buffer: 0 while the slot is empty or does not exist.
size_t quotearg_slot_size(unsigned n);
