// Diagnostics and exit: the program name that prefixes every diagnostic, the one routine that
// writes them, the exit status of fatal failures, the at-exit closing of the standard streams,
// and checks of internal invariants.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Null until set_program_name runs; points into the argument vector, never freed.
extern char const *program_name;

// Sets program_name from ARGV0: the whole name, except that a name inside a "/.libs/"
// directory is cut to its base and loses a leading "lt-". A null ARGV0 aborts.
void set_program_name(char const *argv0);

// Exit status of fatal failures found inside the support library: 1; nothing in the program
// changes it.
extern int exit_failure;

// Flushes standard output when descriptor 1 is open, then writes one line to standard
// error: "PROGRAM: ", MESSAGE formatted with the arguments, ": " and strerror(ERRNUM) when
// ERRNUM is not 0, and a newline. A non-zero STATUS then ends the process with exit(STATUS),
// which runs the at-exit routines. MESSAGE is not translated here. While an output_hold is in
// force, the line goes to it instead (a fatal one after what the holds keep, see there).
void error(int status, int errnum, char const *message, ...) __attribute__((format(printf, 3, 4)));

// Writes the progress text MESSAGE, formatted with the arguments, to standard output (as
// printf does, buffered), or adds it to the hold in force.
void say(char const *message, ...) __attribute__((format(printf, 1, 2)));

// Lines that error and say would have written, each with the stream it is for, kept in
// order until they are passed on. Where several operands are worked on together, each
// operand's lines are kept in a record of their own and passed on in the operands' order.
class held_output {
public:
  held_output() = default;
  // Passes on what is still held.
  ~held_output() { pass_on(); }
  held_output(held_output const &) = delete;
  held_output &operator=(held_output const &) = delete;

  // Passes what is held on to where output goes now: the hold in force, else the streams
  // (standard error's lines at once, standard output's buffered). Holds nothing afterwards.
  void pass_on();
  // Drops what is held, unwritten.
  void forget() {
    len_ = 0;
    last_fd_ = 0;
  }
  bool empty() const { return len_ == 0; }

  // Adds TEXT, formatted with AP, for the standard stream FD (1 or 2).
  void add(int fd, char const *text, va_list ap) __attribute__((format(printf, 3, 0)));

private:
  // Records one after another: the stream's descriptor as one byte, then the text and its
  // terminating null.
  char *records_ = nullptr; // owned
  size_t len_ = 0, cap_ = 0;
  int last_fd_ = 0; // the stream of the last record, which new text for it extends; 0: none

  // Makes room for N more bytes.
  void reserve(size_t n);
};

// While it lives, the lines of error and say go to one of its records instead of the
// streams. Holds nest: the latest in force receives, and passing on goes to the one it
// interrupted. A fatal error first passes on what every hold in force keeps, the innermost
// first and each one's records in order, then writes its own line.
class output_hold {
public:
  // Holds in the N records of LANES, the first receiving; LANES must outlive the hold.
  explicit output_hold(held_output *lanes, size_t n = 1);
  ~output_hold();
  output_hold(output_hold const &) = delete;
  output_hold &operator=(output_hold const &) = delete;

  // Makes record I of the lanes the one that receives.
  void select(size_t i) { current_ = i; }

private:
  friend struct hold_access;
  held_output *lanes_;
  size_t n_;
  size_t current_ = 0;
  output_hold *outer_;
};

// Closes STREAM. Returns 0, or -1 when an earlier write failed or the close failed with
// output pending or with an error other than EBADF; errno then tells why, or is 0 when the
// only sign of trouble is the stream's error indicator.
[[nodiscard]] int close_stream(FILE *stream);

// Closes standard output; on failure reports "write error" (with the system text when
// known) and ends the process with _exit(exit_failure). Then closes standard error, ending
// the process the same way, silently, when that fails.
void close_stdout();

// The at-exit routine that closes all three standard streams: flushes unread buffered input
// of a seekable standard input, closes it, reports "error closing file" on failure, then runs
// close_stdout. Ends the process with _exit(exit_failure) after a failure. Register it with
// atexit.
void close_stdin();

// Writes "MODULE: Assertion `EXPR' failed." to standard error and aborts.
[[noreturn]] void assertion_failed(char const *module, char const *expr);

// Aborts through assertion_failed when COND is false; TEXT is the condition as written in
// the message.
#define affirm_text(module, cond, text)                                                            \
  ((cond) ? static_cast<void>(0) : assertion_failed(module, text))
#define affirm(module, cond) affirm_text(module, cond, #cond)
