// The one routine that writes diagnostics.
#pragma once

// Flushes standard output when descriptor 1 is open, then writes one line to standard
// error: "PROGRAM: ", MESSAGE formatted with the arguments, ": " and strerror(ERRNUM) when
// ERRNUM is not 0, and a newline. A non-zero STATUS then ends the process with exit(STATUS),
// which runs the at-exit routines. MESSAGE is not translated here.
void error(int status, int errnum, char const *message, ...)
    __attribute__((format(printf, 3, 4)));
