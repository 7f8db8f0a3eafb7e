// The shared reports of a placement's steps.

#include "reports.h"

#include "diagnostics.h"
#include "gettext.h"
#include "quotearg.h"

// Turns a name and an error number into one translated line; ERR arrives by value, so the calls to
// _() and quote() made here cannot change the number that is reported.
void report_cannot_create(int err, char const *name) {
  error(0, err, _("cannot create regular file %s"), quote(name));
}

void report_cannot_sync(int err, char const *name) {
  error(0, err, _("cannot sync %s"), quote(name));
}

void report_close_failed(int err, char const *name) {
  error(0, err, _("failed to close %s"), quote(name));
}

void report_cannot_fstat(int err, char const *name) {
  error(0, err, _("cannot fstat %s"), quote(name));
}

void report_cannot_stat(int err, char const *name) {
  error(0, err, _("cannot stat %s"), quote(name));
}

// remove_private passes 0 for ERR when the name now holds another directory, and the line then
// ends at NAME.
void report_cannot_remove(int err, char const *name) {
  error(0, err, _("cannot remove %s"), quote(name));
}

void report_error_reading(int err, char const *name) {
  error(0, err, _("error reading %s"), quote(name));
}

// Takes no ERR, as the text gives the whole reason; the constant 0 keeps error() from adding a
// system message.
void report_directory_in_the_way(char const *name) {
  error(0, 0, _("cannot overwrite directory %s with non-directory"), quote(name));
}
