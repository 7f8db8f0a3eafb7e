#include "diagnostics.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "gettext.h"
#include "setlocale-used.h"

char const *program_name = nullptr;

int exit_failure = EXIT_FAILURE;

namespace {

// Bytes read into the stream's buffer and not yet consumed. The C library keeps the read
// window in the stream record (pushed-back bytes also sit in such a window).
size_t unread_input(FILE *fp) {
  return fp->_IO_read_end - fp->_IO_read_ptr;
}

} // namespace

void set_program_name(char const *argv0) {
  if (argv0 == nullptr) {
    fputs("A NULL argv[0] was passed through an exec system call.\n", stderr);
    abort();
  }
  char const *slash = strrchr(argv0, '/');
  char const *base = slash != nullptr ? slash + 1 : argv0;
  // A build-tree wrapper runs the real binary as DIR/.libs/lt-NAME; users know it as NAME.
  if (base - argv0 >= 7 && strncmp(base - 7, "/.libs/", 7) == 0) {
    argv0 = base;
    if (strncmp(base, "lt-", 3) == 0)
      argv0 = base + 3;
  }
  program_name = argv0;
}

void error(int status, int errnum, char const *message, ...) {
  // The system's error text is in the message locale.
  use_locale();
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

int close_stream(FILE *stream) {
  bool const some_pending = __fpending(stream) != 0;
  bool const prev_fail = ferror(stream) != 0;
  bool const fclose_fail = fclose(stream) != 0;

  // A stream on an already closed descriptor with nothing to write is not a failure:
  // a program run with its output closed that prints nothing has done its job.
  if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
    if (!fclose_fail)
      errno = 0;
    return EOF;
  }
  return 0;
}

void close_stdout() {
  if (close_stream(stdout) != 0) {
    error(0, errno, "%s", _("write error"));
    _exit(exit_failure);
  }
  if (close_stream(stderr) != 0)
    _exit(exit_failure);
}

void close_stdin() {
  bool fail = false;
  // Giving back input that was read ahead but not used leaves the file offset where a
  // process that shares the descriptor expects it.
  if (unread_input(stdin) != 0 && fseeko(stdin, 0, SEEK_CUR) == 0 && fflush(stdin) != 0)
    fail = true;
  if (close_stream(stdin) != 0)
    fail = true;
  if (fail)
    error(0, errno, "%s", _("error closing file"));
  close_stdout();
  if (fail)
    _exit(exit_failure);
}

void assertion_failed(char const *module, char const *expr) {
  fprintf(stderr, "%s: Assertion `%s' failed.\n", module, expr);
  abort();
}
