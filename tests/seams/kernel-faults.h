// Faults put into the kernel calls of the data copy, for the tests linked with
// kernel-faults.cpp: block sizes that regular files report, a kernel copy that stops, and
// reads that answer short. Off unless a test arms them.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct kernel_faults {
  bool active = false;
  blksize_t src_blksize = 0; // for a file with data; 0 keeps what the file system says
  blksize_t dst_blksize = 0; // for an empty file
  int copy_errno = 0;        // the kernel copy fails with this from call fail_from on
  int fail_from = 1;
  bool first_copy_empty = false; // the first kernel copy copies nothing
  size_t copy_max = 0;           // the most one kernel copy copies; 0: no limit
  size_t read_max = 0;           // the most one read returns; 0: no limit
  int copy_calls = 0;            // kernel copies asked for
  size_t largest_read = 0;       // the largest read asked for
};

// The faults in force for the whole test program.
kernel_faults &faults();
