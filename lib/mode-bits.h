// Named sets of permission bits shared by the modules that build or compare modes.
#pragma once

#include <sys/stat.h>

// Read, write and execute for owner, group and others.
inline constexpr mode_t S_IRWXUGO = S_IRWXU | S_IRWXG | S_IRWXO;

// The set-user-ID and set-group-ID bits.
inline constexpr mode_t SET_ID_BITS = S_ISUID | S_ISGID;

// All twelve bits a change of mode sets, the special ones included.
inline constexpr mode_t CHMOD_MODE_BITS = SET_ID_BITS | S_ISVTX | S_IRWXUGO;
