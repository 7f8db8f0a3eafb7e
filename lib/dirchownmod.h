// Giving a directory its owner, group and permission bits, changing only what differs.
#pragma once

#include <sys/types.h>

// Sets DIR's owner and group (-1 leaves either) and the permission bits in MODE_BITS to
// those of MODE, through FD when it is 0 or more (opened for reading, or for the name alone
// with O_PATH), else by the name DIR. MKDIR_MODE is the
// mode DIR was just created with, or (mode_t) -1 when it already existed (a name is then
// allowed to lead through a symbolic link). FD is always closed. Returns 0, or -1 with errno
// (ENOTDIR when DIR is not a directory).
int dirchownmod(int fd, char const *dir, mode_t mkdir_mode, uid_t owner, gid_t group, mode_t mode,
                mode_t mode_bits);
