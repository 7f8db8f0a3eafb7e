// Quoting of file names and other arguments for diagnostics and progress lines.
// Results live in reusable process-wide buffers (slots) that are never freed; a result
// stays valid until the next call that uses the same slot number.
#pragma once

#include <cstddef>

// How an argument is quoted. Only locale_quoting_style is implemented; asking
// quotearg_buffer_restyled for any other style aborts the process.
enum quoting_style {
  literal_quoting_style = 0,
  shell_quoting_style = 1,
  shell_always_quoting_style = 2,
  c_quoting_style = 3,
  c_maybe_quoting_style = 4,
  escape_quoting_style = 5,
  locale_quoting_style = 6,
  clocale_quoting_style = 7,
  custom_quoting_style = 8
};

// A quoting request. QUOTE_THESE_TOO holds 256 bits: byte value c is bit c % 32 of word
// c / 32, and each byte in the set gets a backslash before it. LEFT_QUOTE and RIGHT_QUOTE
// belong to the custom style and are null otherwise.
struct quoting_options {
  enum quoting_style style;
  int flags;
  unsigned int quote_these_too[8];
  char const *left_quote;
  char const *right_quote;
};

// quote_n(0, ARG).
char const *quote(char const *arg);

// The NUL-terminated ARG in the quotation marks of the current locale, with the closing
// mark, backslashes, control bytes and unprintable sequences escaped. Held in slot N;
// the caller never frees it. Preserves errno; aborts when N is negative; dies with
// "memory exhausted" when a buffer cannot be allocated.
char const *quote_n(int n, char const *arg);

// The NUL-terminated ARG quoted in style S, held in slot N (slot 0 is shared with quote).
// Same ownership, errno and failure rules as quote_n.
char *quotearg_n_style(int n, enum quoting_style s, char const *arg);

// Internal to the quoting module; declared here for its tests.

// A record of style STYLE with no flags, an empty set and null marks. Aborts for
// custom_quoting_style, which needs marks that a bare style cannot give.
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
// escaped as octal. QUOTE_THESE_TOO may be null. Aborts for any style but the locale style.
size_t quotearg_buffer_restyled(char *buffer, size_t buffersize, char const *arg, size_t argsize,
                                enum quoting_style quoting_style, int flags,
                                unsigned int const *quote_these_too, char const *left_quote,
                                char const *right_quote);

// The number of slots now in the slot array. For tests.
unsigned quotearg_slot_count();

// The capacity in bytes of slot N's buffer: 0 while the slot is empty or does not exist.
// For tests.
size_t quotearg_slot_size(unsigned n);
