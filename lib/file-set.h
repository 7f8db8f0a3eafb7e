// The set of files written so far in a run, as (name, inode, device) records in one table
// with open addressing on device and inode and the names in one store of their own:
// recording a file and asking whether a file is one of them.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// One recorded file: the inode and device it was, and where its name is in the set's store.
struct file_set_slot {
  dev_t dev;
  ino_t ino;
  size_t name; // offset of the name in the store, plus one; 0 marks a free slot
};

// A set of files. Owned by its creator; nothing is ever removed from it.
struct file_set {
  file_set_slot *slots;
  size_t n_slots; // a power of two, at least twice n_used
  unsigned shift; // 64 less the bits of a slot number
  size_t n_used;
  char *names; // the names, each ending in a NUL
  size_t names_used, names_room;
};

// A new empty set with room for EXPECTED files before it grows; ends the process if memory
// runs out. Released with file_set_free.
[[nodiscard]] struct file_set *file_set_new(size_t expected);

// Releases SET and everything it holds; nothing if SET is null.
void file_set_free(struct file_set *set);

// What a look into the set found.
enum class file_seen { NO, YES, FAILED };

// Adds FILE with the inode and device of STATS to SET, unless the same record is there;
// nothing if SET is null. The set keeps its own copy of FILE. Names are compared here only
// as text: another spelling of a recorded entry is recorded too, which changes no answer
// of seen_file. Ends the process if memory runs out.
void record_file(struct file_set *set, char const *file, struct stat const *stats);

// YES if SET holds a record of the inode and device of STATS whose name and FILE denote the
// same directory entry; NO if not, or if SET is null. FAILED, reported on standard error,
// when the directory of a name to compare cannot be examined. Only records of the same
// inode and device ever have their names compared.
[[nodiscard]] file_seen seen_file(struct file_set const *set, char const *file,
                                  struct stat const *stats);
