#include "filenamecat.h"

#include <cstdlib>
#include <cstring>

#include "basename.h"
#include "xalloc.h"

char *mfile_name_concat(char const *dir, char const *base, char **base_in_result) {
  char const *dirbase = last_component(dir);
  size_t const dirbaselen = base_len(dirbase);
  size_t const dirlen = static_cast<size_t>(dirbase - dir) + dirbaselen;
  bool const need_sep = dirlen > 0 && dir[dirlen - 1] != '/';

  bool const base_absolute = *base == '/';
  while (*base == '/')
    base++;
  size_t const baselen = strlen(base);

  char *result = static_cast<char *>(malloc(dirlen + need_sep + baselen + 1));
  if (result == nullptr)
    return nullptr;
  char *p = result;
  memcpy(p, dir, dirlen);
  p += dirlen;
  if (need_sep)
    *p++ = '/';
  if (base_in_result != nullptr) {
    // An absolute BASE starts at the slash before it, when the result has one there; with
    // an empty DIR there is no byte before BASE to point at.
    *base_in_result = p - (base_absolute && p != result);
  }
  memcpy(p, base, baselen);
  p[baselen] = '\0';
  return result;
}

char *file_name_concat(char const *dir, char const *base, char **base_in_result) {
  char *result = mfile_name_concat(dir, base, base_in_result);
  if (result == nullptr)
    xalloc_die();
  return result;
}
