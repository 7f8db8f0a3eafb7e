// The program name that prefixes every diagnostic.
#pragma once

// Null until set_program_name runs; points into the argument vector, never freed.
extern char const *program_name;

// Sets program_name from ARGV0: the whole name, except that a name inside a "/.libs/"
// directory is cut to its base and loses a leading "lt-". A null ARGV0 aborts.
void set_program_name(char const *argv0);
