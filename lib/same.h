// Whether two names denote one directory entry.
#pragma once

// True when SOURCE and DEST have the same last component (or the same first 255 bytes of
// one where the file system cuts long names) in the same directory, compared by device and
// inode. Ends the process with a diagnostic when a directory cannot be examined.
bool same_name(char const *source, char const *dest);
