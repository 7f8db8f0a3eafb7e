/*
 * Splits names by scanning for slashes, without asking the file system.
 */
#include "basename.h"

#include <cstring>

char *last_component(char const *name) {
  char const *p = name;
  while (*p == '/')
    p++;
  char const *base = p;
  bool after_slash = false;
  for (; *p != '\0'; p++) {
    if (*p == '/')
      after_slash = true;
    else if (after_slash) {
      // Moves only when a character follows a slash, so "a/b//" yields "b//".
      base = p;
      after_slash = false;
    }
  }
  return const_cast<char *>(base);
}

size_t base_len(char const *name) {
  size_t len = strlen(name);
  while (len > 1 && name[len - 1] == '/')
    len--;
  return len;
}
