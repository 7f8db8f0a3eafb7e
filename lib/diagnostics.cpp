#include "diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "gettext.h"
#include "setlocale-used.h"
#include "xalloc.h"

char const *program_name = nullptr;

int exit_failure = EXIT_FAILURE;

namespace {

// Bytes read into the stream's buffer and not yet consumed. The C library keeps the read
// window in the stream record (pushed-back bytes also sit in such a window).
size_t unread_input(FILE *fp) {
  return fp->_IO_read_end - fp->_IO_read_ptr;
}

// Where the lines of error and say go instead of the streams, while a hold is in force.
// error is called from every module and is handed nothing, so this is the one state of
// this module that changes during a run.
output_hold *hold_in_force = nullptr;

// Writes a record's TEXT to the stream with descriptor FD, as error and say write theirs.
void write_out(int fd, char const *text) {
  if (fd == STDOUT_FILENO) {
    fputs(text, stdout);
    return;
  }
  // Flushing a closed standard output would only set its error indicator, turning a
  // harmless closed descriptor into a "write error" at exit.
  if (fcntl(STDOUT_FILENO, F_GETFL) >= 0)
    fflush(stdout);
  fputs(text, stderr);
  fflush(stderr);
}

} // namespace

struct hold_access {
  static held_output &receiving(output_hold *h) { return h->lanes_[h->current_]; }
  // Ends every hold in force, the innermost first, passing on what each keeps.
  static void end_all() {
    while (output_hold *h = hold_in_force) {
      hold_in_force = h->outer_;
      for (size_t i = 0; i < h->n_; i++)
        h->lanes_[i].pass_on();
    }
  }
};

output_hold::output_hold(held_output *lanes, size_t n)
    : lanes_(lanes), n_(n), outer_(hold_in_force) {
  hold_in_force = this;
}

output_hold::~output_hold() {
  hold_in_force = outer_;
}

void held_output::reserve(size_t n) {
  if (cap_ - len_ >= n)
    return;
  size_t const cap = std::max(2 * cap_, len_ + n + 256);
  records_ = static_cast<char *>(xrealloc(records_, cap));
  cap_ = cap;
}

void held_output::add(int fd, char const *text, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int const n = vsnprintf(nullptr, 0, text, again);
  va_end(again);
  if (n < 0)
    return;
  // Text for the stream of the last record extends that record: a line held in pieces
  // is written as one.
  bool const extends = len_ != 0 && last_fd_ == fd;
  if (extends)
    len_--;
  else {
    reserve(1);
    records_[len_++] = static_cast<char>(fd);
    last_fd_ = fd;
  }
  reserve(static_cast<size_t>(n) + 1);
  vsnprintf(records_ + len_, static_cast<size_t>(n) + 1, text, ap);
  len_ += static_cast<size_t>(n) + 1;
}

void held_output::pass_on() {
  // Taken off first: a record passed on may come back to this one through a hold.
  char *const records = records_;
  size_t const len = len_;
  records_ = nullptr;
  len_ = cap_ = 0;
  last_fd_ = 0;
  for (size_t at = 0; at < len;) {
    int const fd = records[at];
    char const *const text = records + at + 1;
    size_t const n = strlen(text);
    if (hold_in_force != nullptr) {
      held_output &to = hold_access::receiving(hold_in_force);
      to.reserve(n + 2);
      memcpy(to.records_ + to.len_, records + at, n + 2);
      to.len_ += n + 2;
      to.last_fd_ = 0;
    } else {
      write_out(fd, text);
    }
    at += n + 2;
  }
  free(records);
}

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

namespace {

// The system's text for the error ERRNUM, in the message locale.
char const *error_text(int errnum) {
  char const *text = strerror(errnum);
  return text != nullptr ? text : _("Unknown system error");
}

void add_to(held_output &to, char const *text, ...) __attribute__((format(printf, 2, 3)));

void add_to(held_output &to, char const *text, ...) {
  va_list ap;
  va_start(ap, text);
  to.add(STDERR_FILENO, text, ap);
  va_end(ap);
}

// Adds the line error would write to the hold H.
void hold_line(output_hold *h, int errnum, char const *message, va_list args) {
  held_output &to = hold_access::receiving(h);
  add_to(to, "%s: ", program_name);
  to.add(STDERR_FILENO, message, args);
  if (errnum != 0) {
    add_to(to, ": %s", error_text(errnum));
  }
  add_to(to, "\n");
}

} // namespace

void error(int status, int errnum, char const *message, ...) {
  // The system's error text is in the message locale.
  use_locale();
  if (hold_in_force != nullptr) {
    if (status == 0) {
      va_list args;
      va_start(args, message);
      hold_line(hold_in_force, errnum, message, args);
      va_end(args);
      return;
    }
    // The lines held come before the one that ends the run.
    hold_access::end_all();
  }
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
    fprintf(stderr, ": %s", error_text(errnum));
  }
  putc('\n', stderr);
  fflush(stderr);
  if (status != 0)
    exit(status);
}

void say(char const *message, ...) {
  va_list args;
  va_start(args, message);
  if (hold_in_force != nullptr)
    hold_access::receiving(hold_in_force).add(STDOUT_FILENO, message, args);
  else
    vprintf(message, args);
  va_end(args);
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
