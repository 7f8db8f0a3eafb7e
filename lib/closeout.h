// Closing standard output and standard error at exit.
#pragma once

// Closes standard output; on failure reports "write error" (with the system text when
// known) and ends the process with _exit(exit_failure). Then closes standard error, ending
// the process the same way, silently, when that fails.
void close_stdout();
