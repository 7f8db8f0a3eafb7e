// Message catalogue access for the text domain "tolvane".
#pragma once

#include <cerrno>
#include <libintl.h>

#include "setlocale-used.h"

// Translates MSGID through the current text domain, loading the locale first if no text
// has needed it yet; the result is owned by the catalogue. A translation keeps the
// conversions of its MSGID, so the format checks see through it. Preserves errno: a
// report's arguments are evaluated in no fixed order, so the lookup may run between the
// failing call and the read of its errno.
[[gnu::format_arg(1)]] inline char *translate(char const *msgid) {
  int const saved_errno = errno;
  use_locale();
  char *text = gettext(msgid);
  errno = saved_errno;
  return text;
}

#define _(msgid) translate(msgid)
// Marks MSGID for translation without translating it here.
#define N_(msgid) msgid
