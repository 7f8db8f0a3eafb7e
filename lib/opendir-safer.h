// opendir() whose stream never sits on a standard descriptor.
#pragma once

#include <dirent.h>

// Opens a directory stream on NAME whose descriptor (dirfd) is 3 or more. Returns the
// stream, owned by the caller and closed with closedir, or null with errno set.
// Descriptors 0 to 2 are left as they were, even when closed.
DIR *opendir_safer(char const *name);
