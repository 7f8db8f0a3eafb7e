/*
 * Cuts the directory part off a file name: dir_len measures it, mdir_name copies it, and dir_name
 * makes running out of memory fatal.
 */
#include "dirname.h"

#include <cstdlib>
#include <cstring>

#include "basename.h"
#include "xalloc.h"

size_t dir_len(char const *file) {
  // The root keeps its one slash; "//" counts as the root too.
  size_t const prefix_length = file[0] == '/' ? 1 : 0;
  // For "a//b" the last component starts at 3 and the loop trims the length to 1, leaving "a".
  size_t length = static_cast<size_t>(last_component(file) - file);
  while (prefix_length < length && file[length - 1] == '/')
    length--;
  return length;
}

char *mdir_name(char const *file) {
  size_t length = dir_len(file);
  bool const append_dot = length == 0;
  char *dir = static_cast<char *>(malloc(length + append_dot + 1));
  if (dir == nullptr)
    return nullptr;
  memcpy(dir, file, length);
  if (append_dot)
    dir[length++] = '.';
  dir[length] = '\0';
  return dir;
}

char *dir_name(char const *file) {
  char *result = mdir_name(file);
  if (result == nullptr)
    xalloc_die();
  return result;
}
