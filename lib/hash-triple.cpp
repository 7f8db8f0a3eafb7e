#include "hash-triple.h"

#include <cstdlib>

#include "filename.h"
#include "hash.h"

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
