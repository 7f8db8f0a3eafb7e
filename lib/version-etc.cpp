/*
 * Prints the version text in a fixed order: version line, notice, licence, authors. The array form
 * does the printing; the variadic form wraps its arguments in a va_list, and the va_list form
 * gathers the names into a local array before calling the array form.
 */
#include "version-etc.h"

#include <cstdlib>

#include "gettext.h"
#include "version-config.h"

// The tenth name is never printed; its presence is what selects the "and others" wording.
enum { MAX_AUTHORS = 10 };

void version_etc_arn(FILE *stream, char const *command_name, char const *package,
                     char const *version, char const *const *authors, size_t n_authors) {
  if (command_name != nullptr)
    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  else
    fprintf(stream, "%s %s\n", package, version);

    // The notice format is configured; its only placeholders are "(C)" and the year.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  fprintf(stream, VERSION_NOTICE_FORMAT, _("(C)"), VERSION_NOTICE_YEAR);
#pragma GCC diagnostic pop
  fputs(_(VERSION_LICENCE), stream);

  char const *const *a = authors;
  // Each count has a whole sentence of its own, so a translation can place the names, commas and
  // line breaks as its language needs.
  switch (n_authors) {
  // The version line, notice and licence have already been written to the stream when an empty
  // list aborts here.
  case 0:
    abort();
  case 1:
    fprintf(stream, _("Written by %s.\n"), a[0]);
    break;
  case 2:
    fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
    break;
  case 3:
    fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
    break;
  case 4:
    fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
    break;
  case 5:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3], a[4]);
    break;
  case 6:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3], a[4],
            a[5]);
    break;
  case 7:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2], a[3],
            a[4], a[5], a[6]);
    break;
  case 8:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3],
            a[4], a[5], a[6], a[7]);
    break;
  case 9:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2],
            a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  default:
    fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"), a[0], a[1],
            a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    break;
  }
}

void version_etc_va(FILE *stream, char const *command_name, char const *package,
                    char const *version, va_list authors) {
  char const *authtab[MAX_AUTHORS];
  size_t n_authors = 0;
  // Given twelve names, reading stops after ten without reaching the null pointer, and the output
  // credits the first nine "and others".
  while (n_authors < MAX_AUTHORS) {
    char const *name = va_arg(authors, char const *);
    if (name == nullptr)
      break;
    authtab[n_authors++] = name;
  }
  version_etc_arn(stream, command_name, package, version, authtab, n_authors);
}

void version_etc(FILE *stream, char const *command_name, char const *package, char const *version,
                 ...) {
  va_list authors;
  va_start(authors, version);
  // The callee advances this list, so afterwards it is only fit for va_end.
  version_etc_va(stream, command_name, package, version, authors);
  va_end(authors);
}
