// The copy options record as the program sets it up before copying any file.
#pragma once

#include "copy.h"

// A valid record for copying one regular file's data to a fresh destination of mode 0600.
inline cp_options program_profile() {
  cp_options x;
  cp_options_default(&x);
  x.copy_as_regular = true;
  x.dereference = DEREF_ALWAYS;
  x.unlink_dest_before_opening = true;
  x.interactive = I_UNSPECIFIED;
  x.sparse_mode = SPARSE_AUTO;
  x.data_copy_required = true;
  x.set_mode = true;
  x.mode = 0600;
  return x;
}
