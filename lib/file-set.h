// The set of files written so far, as (name, inode, device) triples in a hash table.
#pragma once

#include <sys/stat.h>

#include "hash.h"

// Adds FILE with the inode and device of STATS to HT, a table of F_triples hashed with
// triple_hash and compared with triple_compare; nothing if HT is null or the triple is already
// there. The record and its copy of FILE belong to HT. Ends the process if memory runs out.
void record_file(Hash_table *ht, char const *file, struct stat const *stats);

// True if HT holds a triple equal to FILE with the inode and device of STATS; false if HT is
// null. May end the process as triple_compare does.
bool seen_file(Hash_table const *ht, char const *file, struct stat const *stats);
