// Permission modes written as numbers or symbolic clauses (u=rwx,g+s), compiled once and
// applied to any starting mode.
#pragma once

#include <sys/types.h>

// One compiled change; an array of them ends with an element whose flag is MC_END.
struct mode_change {
  char op;          // '=', '+' or '-'
  char flag;        // one of the MC_* kinds
  mode_t affected;  // bits selected by the "who" letters; 0 when there were none
  mode_t value;     // bits to set, add or remove; for MC_COPY_CLASS the class copied from
  mode_t mentioned; // bits the text names; only its set-ID part matters (directories)
};

enum {
  MC_END = 0,        // end of the array
  MC_PLAIN = 1,      // apply value unchanged
  MC_X_IF_EXEC = 2,  // "X": also the execute bits, for directories and executable modes
  MC_COPY_CLASS = 3, // "u", "g" or "o": copy that class's bits to all three classes
};

// Compiles MODE_STRING into a new array of changes, released by the caller with free; null,
// without a message, when the text is not a valid mode. Memory exhaustion ends the
// process.
struct mode_change *mode_compile(char const *mode_string);

// The mode (within 07777) that CHANGES make of OLDMODE, for a directory when DIR is true;
// clauses without "who" letters respect UMASK_VALUE. When PMODE_BITS is not null it receives
// the bits that the changes determine. Touches no global state.
mode_t mode_adjust(mode_t oldmode, bool dir, mode_t umask_value, struct mode_change const *changes,
                   mode_t *pmode_bits);
