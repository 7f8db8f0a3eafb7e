// Quoting of file names and other arguments for diagnostics and progress lines.
// Results live in reusable process-wide buffers (slots) that are never freed; a result
// stays valid until the next call that uses the same slot number.
#pragma once

// How an argument is quoted. The locale style, in the quotation marks of the current locale,
// is the only one this program uses; it keeps its fixed value from the full set of styles.
enum quoting_style {
  locale_quoting_style = 6,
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
