// The attributes of a new file before it is placed: times, owner and group, permission bits
// and access list, all set through its descriptor in one step with one policy.
#pragma once

struct cp_options;
struct pending_file;

// Gives P's new file, in this order, the source's access and modification times (under
// -p), the owner and group asked for, then exactly X->mode with no extended access-list
// entries (owner and group first: changing them may clear set-ID bits the mode then sets).
// A step that fails is reported and ends the placement: false, with the later steps not
// made.
[[nodiscard]] bool set_attributes(struct pending_file *p, struct cp_options const *x);
