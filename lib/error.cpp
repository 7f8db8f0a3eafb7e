#include "error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "gettext.h"
#include "progname.h"

void error(int status, int errnum, char const *message, ...) {
  // Flushing a closed standard output would only set its error indicator, turning a
  // harmless closed descriptor into a "write error" at exit.
  if (fcntl(STDOUT_FILENO, F_GETFL) >= 0)
    fflush(stdout);
  fprintf(stderr, "%s: ", program_name);
  va_list args;
  va_start(args, message);
  vfprintf(stderr, message, args);
  va_end(args);
  if (errnum != 0) {
    char const *text = strerror(errnum);
    fprintf(stderr, ": %s", text != nullptr ? text : _("Unknown system error"));
  }
  putc('\n', stderr);
  fflush(stderr);
  if (status != 0)
    exit(status);
}
