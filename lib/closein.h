// The at-exit routine that closes all three standard streams.
#pragma once

// Flushes unread buffered input of a seekable standard input, closes it, reports "error
// closing file" on failure, then runs close_stdout. Ends the process with
// _exit(exit_failure) after a failure. Register it with atexit.
void close_stdin();
