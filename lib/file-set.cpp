#include "file-set.h"

#include "hash-triple.h"
#include "xalloc.h"

void record_file(Hash_table *ht, char const *file, struct stat const *stats) {
  if (ht == nullptr)
    return;

  F_triple *ent = static_cast<F_triple *>(xmalloc(sizeof *ent));
  ent->name = xstrdup(file);
  ent->st_ino = stats->st_ino;
  ent->st_dev = stats->st_dev;

  void *ent_from_table = hash_insert(ht, ent);
  if (ent_from_table == nullptr)
    xalloc_die();
  if (ent_from_table != ent)
    triple_free(ent);
}

bool seen_file(Hash_table const *ht, char const *file, struct stat const *stats) {
  if (ht == nullptr)
    return false;

  // A probe only: the table neither keeps nor frees it, so the name need not be copied.
  F_triple new_ent;
  new_ent.name = const_cast<char *>(file);
  new_ent.st_ino = stats->st_ino;
  new_ent.st_dev = stats->st_dev;
  return hash_lookup(ht, &new_ent) != nullptr;
}
