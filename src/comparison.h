// The comparison of -C: whether a destination already is what a placement would make of a
// source, so that it can be left exactly as it is.
#pragma once

#include <sys/types.h>

struct cp_options;
struct copy_run;
struct source_file;

// True when INPUT has a bit beyond the file type and the nine permission bits: a special
// bit or one above the type.
bool extra_mode(mode_t input);

// Whether DEST_NAME must be placed anew from SOURCE (opened by open_source) under REQ:
// false only when it is a regular file with the owner, group, mode and size a placement
// would give it, no extended access-list entries or capabilities, and the source's bytes.
// Anything that keeps the look from being made (a source or destination that cannot be
// opened or is no regular file) means a copy, which reports it in its turn. Writes no
// diagnostic; reads SOURCE at offsets, leaving its own offset for the copy.
[[nodiscard]] bool need_copy(struct source_file const *source, char const *dest_name,
                             struct cp_options const *req, struct copy_run *run);
