// Moving a descriptor off the standard streams.
#pragma once

// When FD is 0, 1 or 2, returns dup_safer(FD) and closes FD, keeping the errno of the
// duplication (so on failure the result is -1 and FD is closed all the same).
// Any other FD, -1 included, is returned unchanged without touching errno.
int fd_safer(int fd);
