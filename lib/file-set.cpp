#include "file-set.h"

#include <cstdlib>

#include "filename.h"
#include "xalloc.h"

size_t triple_hash(void const *x, size_t table_size) {
  F_triple const *p = static_cast<F_triple const *>(x);
  size_t tmp = hash_pjw(p->name, table_size);
  return (tmp ^ p->st_ino) % table_size;
}

bool triple_compare(void const *x, void const *y) {
  F_triple const *a = static_cast<F_triple const *>(x);
  F_triple const *b = static_cast<F_triple const *>(y);
  // same_name goes to the file system; keep it behind the cheap identity checks.
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev && same_name(a->name, b->name);
}

void triple_free(void *x) {
  F_triple *a = static_cast<F_triple *>(x);
  free(a->name);
  free(a);
}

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
