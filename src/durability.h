// How a run that must be durable (--sync) gets its work onto stable storage: a new file's
// data before the file takes its name, then each directory whose entries changed, once
// they are in place. The attributes set on a file before it is named need no sync of
// their own: ext4 and xfs journal them in order, so no name reaches the disk before them.
#pragma once

#include <cstddef>
#include <sys/types.h>

// A new file whose data are to reach stable storage before it is named.
struct durable_file {
  int fd;      // open on the file, for reading or writing
  dev_t dev;   // the file system it is on
  int err = 0; // after sync_data: 0 once its data are durable, else the errno of the failure
};

// Makes the data of the N FILES durable. One file costs a data sync of its own; several,
// one sync of each file system they are on, and where that fails or the host has none,
// each file's own data sync, which tells which of them failed. True when every file's
// data are durable; each ERR says so for its file. Writes no diagnostic.
[[nodiscard]] bool sync_data(durable_file *files, size_t n);

// Makes the entries of the directory open on DIR_FD (AT_FDCWD for the working directory;
// a descriptor for the name alone will do) durable. 0, or the errno of the failure.
[[nodiscard]] int sync_directory(int dir_fd);

// Makes everything written to the file system that the directory open on FD is on
// durable: what a walk over directories made there, wherever it was. 0, or the errno of
// the failure; where the host has no such sync, the directory alone is synced.
[[nodiscard]] int sync_file_system_of(int fd);
