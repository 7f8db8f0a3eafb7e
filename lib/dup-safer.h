// Duplication of a descriptor onto a number that is not a standard stream.
#pragma once

// Duplicates FD onto the lowest free descriptor not below 3 (fcntl F_DUPFD).
// Returns the new descriptor, owned by the caller, or -1 with errno set; FD stays open.
int dup_safer(int fd);
