// Faults put into the syncs of durable runs, for the tests linked with sync-faults.cpp:
// a sync of a whole file system that fails, data syncs that fail for chosen descriptors,
// and a count of both. Off unless a test arms them.
#pragma once

#include <set>

struct sync_faults {
  bool active = false;
  int syncfs_errno = 0;        // every sync of a file system fails with this
  std::set<int> failing_fds;   // the data syncs of these descriptors fail with EIO
  std::set<int> syncfs_fds;    // descriptors a file system was synced through
  std::set<int> fdatasync_fds; // descriptors whose data were synced
};

// The faults in force for the whole test program.
sync_faults &sync_faults_now();
