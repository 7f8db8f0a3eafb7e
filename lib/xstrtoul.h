// Converting a text to an unsigned long, telling a clean number from overflow and garbage.
#pragma once

enum strtol_error {
  LONGINT_OK = 0,                                // a number, without overflow
  LONGINT_OVERFLOW = 1,                          // too large; the largest value is stored
  LONGINT_INVALID_SUFFIX_CHAR = 2,               // text after the number (suffix list only)
  LONGINT_INVALID_SUFFIX_CHAR_WITH_OVERFLOW = 3, // both of the above
  LONGINT_INVALID = 4,                           // no number, a minus sign, or another error
};

// Converts S as strtoul does in STRTOL_BASE (0 to 36; 0 picks decimal, octal after "0" or
// hexadecimal after "0x") and stores the value in *VAL for LONGINT_OK and LONGINT_OVERFLOW
// only. Text after the number is ignored. When PTR is not null it receives the end of the
// number, unless the text was refused for its minus sign. Clobbers errno. VALID_SUFFIXES
// must be null: multiplier suffixes are not supported, so the two suffix classifications
// never occur. A base out of range or a non-null suffix list aborts with an assertion
// message on standard error.
[[nodiscard]] strtol_error xstrtoul(char const *s, char **ptr, int strtol_base, unsigned long *val,
                                    char const *valid_suffixes);
