// Records of a file name with the inode and device it named, for hash tables of files.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct F_triple {
  char *name; // owned by the record
  ino_t st_ino;
  dev_t st_dev;
};

// Hash of an F_triple for a table of TABLE_SIZE buckets: its name's hash mixed with its
// inode number; the device does not take part.
size_t triple_hash(void const *x, size_t table_size);

// True if the two F_triples have equal inode and device numbers and their names denote the
// same directory entry. Only in that last step is the file system examined, and a parent
// directory that cannot be examined ends the process with a diagnostic.
bool triple_compare(void const *x, void const *y);

// Frees an F_triple allocated with malloc together with its name.
void triple_free(void *x);
