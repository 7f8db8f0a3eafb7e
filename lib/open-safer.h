// open() whose result is never a standard stream.
#pragma once

// Opens FILE with FLAGS; the permission bits (a mode_t, passed as a variadic argument) are
// read only when FLAGS has O_CREAT. Returns a descriptor of 3 or more, owned by the caller,
// or -1 with errno set. Descriptors 0 to 2 are left as they were, even when closed.
int open_safer(char const *file, int flags, ...);
