#include "filename.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "xalloc.h"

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
      base = p;
      after_slash = false;
    }
  }
  return const_cast<char *>(base);
}

size_t base_len(char const *name) {
  size_t len = strlen(name);
  // Stopping at 1 keeps "/" from shrinking to an empty name.
  while (len > 1 && name[len - 1] == '/')
    len--;
  return len;
}

size_t dir_len(char const *file) {
  // The root keeps its one slash; "//" counts as the root too.
  size_t const prefix_length = file[0] == '/' ? 1 : 0;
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

char *mfile_name_concat(char const *dir, char const *base, char **base_in_result) {
  char const *dirbase = last_component(dir);
  size_t const dirbaselen = base_len(dirbase);
  // Leaves out DIR's trailing slashes: "a/b//" has dirbase at 2 and dirbaselen 1, so dirlen is 3.
  // For "/" dirbase is at the NUL and dirlen is 1, so the root's own slash serves as separator.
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

namespace {

// A file system that silently cuts long names may store two names that agree in their
// first this many bytes as one entry.
constexpr size_t min_name_max = 255;

} // namespace

namespace {

using owned_name = std::unique_ptr<char, free_deleter>;

// The status of the directory DIR into ST; false after reporting why it cannot be had.
bool directory_status(char const *dir, struct stat *st) {
  if (stat(dir, st) == 0)
    return true;
  int const err = errno;
  error(0, err, "%s", dir);
  return false;
}

} // namespace

name_match same_name(char const *source, char const *dest) {
  char const *source_basename = last_component(source);
  char const *dest_basename = last_component(dest);
  size_t const source_baselen = base_len(source_basename);
  size_t const dest_baselen = base_len(dest_basename);
  bool const identical_basenames =
      source_baselen == dest_baselen && memcmp(source_basename, dest_basename, dest_baselen) == 0;
  bool const compare_dirs =
      identical_basenames || (min_name_max <= source_baselen && min_name_max <= dest_baselen &&
                              memcmp(source_basename, dest_basename, min_name_max) == 0);
  if (!compare_dirs)
    return name_match::DIFFERENT;

  owned_name const source_dirname(dir_name(source));
  owned_name const dest_dirname(dir_name(dest));
  struct stat source_dir_stats, dest_dir_stats;
  if (!directory_status(source_dirname.get(), &source_dir_stats) ||
      !directory_status(dest_dirname.get(), &dest_dir_stats))
    return name_match::FAILED;
  if (!(source_dir_stats.st_dev == dest_dir_stats.st_dev &&
        source_dir_stats.st_ino == dest_dir_stats.st_ino))
    return name_match::DIFFERENT;
  if (identical_basenames)
    return name_match::SAME;

  errno = 0;
  long const name_max = pathconf(dest_dirname.get(), _PC_NAME_MAX);
  if (name_max < 0) {
    if (errno == 0)
      return name_match::DIFFERENT;
    int const err = errno;
    error(0, err, "%s", dest_dirname.get());
    return name_match::FAILED;
  }
  size_t const limit = static_cast<size_t>(name_max);
  return limit <= source_baselen && limit <= dest_baselen &&
                 memcmp(source_basename, dest_basename, limit) == 0
             ? name_match::SAME
             : name_match::DIFFERENT;
}
