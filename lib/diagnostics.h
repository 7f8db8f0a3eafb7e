// Diagnostics and exit: the program name that prefixes every diagnostic, the one routine that
// writes them, the exit status of fatal failures, the at-exit closing of the standard streams,
// and checks of internal invariants.
#pragma once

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
// which runs the at-exit routines. MESSAGE is not translated here.
void error(int status, int errnum, char const *message, ...) __attribute__((format(printf, 3, 4)));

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
