// A placement between the engine's two steps: the new file and what the checks of its
// destination found.
#pragma once

#include <sys/stat.h>

#include "new-file.h"

// A placement between its two steps: the new file with the source's data, and what the
// checks of the destination found. Destroying it before it is placed removes the new file.
struct pending_file {
  char const *src_name = nullptr; // borrowed from the caller
  char const *dst_name = nullptr; // borrowed from the caller
  new_file file;                  // the new file, unnamed or hidden
  struct stat src_sb {};          // the source as it was opened (links followed)
  char *backup = nullptr;         // owned backup name, or null when none is to be made
  bool backup_numbered = false;   // BACKUP is numbered: it never replaces a file
  bool replaces = false;          // a destination was there when the checks ran

  pending_file() = default;
  pending_file(pending_file const &) = delete;
  pending_file &operator=(pending_file const &) = delete;
  // Removes a new file that was not placed; a hidden one that cannot be removed is
  // reported ("cannot remove %s"), as nothing else would tell of it.
  ~pending_file();
};

// Removes P's new file, as its destruction would, reporting a hidden file that stays.
void discard_new_file(struct pending_file *p);
