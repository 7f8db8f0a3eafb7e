// The set of files written so far, as (name, inode, device) triples in a hash table: the
// records, their hash and comparison, and recording and looking up a file.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "hash.h"

// A file name with the inode and device it named.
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

// Adds FILE with the inode and device of STATS to HT, a table of F_triples hashed with
// triple_hash and compared with triple_compare; nothing if HT is null or the triple is already
// there. The record and its copy of FILE belong to HT. Ends the process if memory runs out.
void record_file(Hash_table *ht, char const *file, struct stat const *stats);

// True if HT holds a triple equal to FILE with the inode and device of STATS; false if HT is
// null. May end the process as triple_compare does.
bool seen_file(Hash_table const *ht, char const *file, struct stat const *stats);
