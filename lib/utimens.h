// Setting a file's access and modification times to the nanosecond.
#pragma once

#include <ctime>

// Sets the access time (element 0) and modification time (element 1) of the file open on
// FD, or, when FD is -1 or the descriptor is refused, of FILE (symbolic links followed).
// Returns 0, or -1 with errno: EINVAL for a tv_nsec outside 0..999999999 (nothing is
// changed), EBADF when FD is -1 and FILE null. A null TIMESPEC means the current time.
[[nodiscard]] int fdutimens(int fd, char const *file, struct timespec const timespec[2]);

// fdutimens(-1, FILE, TIMESPEC).
[[nodiscard]] int utimens(char const *file, struct timespec const timespec[2]);
