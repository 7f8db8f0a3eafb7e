// The program's fixed texts: the pointer to the help, the help itself and the version text.
#pragma once

// With STATUS 0, writes the full help to standard output and exits with 0; with any other
// STATUS, writes the pointer to --help on standard error and exits with STATUS.
[[noreturn]] void usage(int status);

// Writes the version text to standard output; the caller exits.
void emit_version();
