// Message catalogue access for the text domain "tolvane".
#pragma once

#include <libintl.h>

// Translates MSGID through the current text domain; the result is owned by the catalogue.
#define _(msgid) gettext(msgid)
// Marks MSGID for translation without translating it here.
#define N_(msgid) msgid
