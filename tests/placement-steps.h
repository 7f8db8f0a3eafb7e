// One file placed as the program places it, for the tests of the engine's steps.
#pragma once

#include "attributes.h"
#include "copy.h"

namespace test_support {

// Prepares the placement of SRC at DST (the checks and the copy), gives the new file its
// attributes and commits it; true when the file is in place. Each step reports its own
// failure; a placement that ends early removes its new file.
[[nodiscard]] inline bool place_file(char const *src, char const *dst, cp_options const *x,
                                     copy_run *run) {
  pending_file p;
  return copy_prepare(src, dst, x, run, &p) && set_attributes(&p, x) &&
         copy_commit(&p, x, run) == commit_result::YES;
}

} // namespace test_support
