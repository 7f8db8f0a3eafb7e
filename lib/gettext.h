// Message catalogue access for the text domain "tolvane".
#pragma once

#include <libintl.h>

#include "setlocale-used.h"

// Translates MSGID through the current text domain, loading the locale first if no text
// has needed it yet; the result is owned by the catalogue. A translation keeps the
// conversions of its MSGID, so the format checks see through it.
[[gnu::format_arg(1)]] inline char *translate(char const *msgid) {
  use_locale();
  return gettext(msgid);
}

#define _(msgid) translate(msgid)
// Marks MSGID for translation without translating it here.
#define N_(msgid) msgid
