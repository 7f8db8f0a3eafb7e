/*
 * Compares the last components first, so names that cannot match cost no system call, then the
 * parent directories by device and inode. Only when the components differ yet agree for 255 bytes
 * is the directory's own name limit consulted, to decide whether both would be cut to one entry.
 */
#include "same.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "basename.h"
#include "dirname.h"
#include "error.h"

namespace {

// A file system that silently cuts long names may store two names that agree in their
// first this many bytes as one entry.
constexpr size_t min_name_max = 255;

} // namespace

bool same_name(char const *source, char const *dest) {
  char const *source_basename = last_component(source);
  char const *dest_basename = last_component(dest);
  size_t const source_baselen = base_len(source_basename);
  size_t const dest_baselen = base_len(dest_basename);
  // The lengths are tested first, so memcmp never reads past the shorter name.
  bool const identical_basenames =
      source_baselen == dest_baselen && memcmp(source_basename, dest_basename, dest_baselen) == 0;
  bool const compare_dirs =
      identical_basenames || (min_name_max <= source_baselen && min_name_max <= dest_baselen &&
                              memcmp(source_basename, dest_basename, min_name_max) == 0);
  if (!compare_dirs)
    return false;

  char *source_dirname = dir_name(source);
  char *dest_dirname = dir_name(dest);

  struct stat source_dir_stats;
  if (stat(source_dirname, &source_dir_stats) != 0)
    error(EXIT_FAILURE, errno, "%s", source_dirname);
  struct stat dest_dir_stats;
  if (stat(dest_dirname, &dest_dir_stats) != 0)
    error(EXIT_FAILURE, errno, "%s", dest_dirname);

  bool same = source_dir_stats.st_dev == dest_dir_stats.st_dev &&
              source_dir_stats.st_ino == dest_dir_stats.st_ino;

  if (same && !identical_basenames) {
    errno = 0;
    long const name_max = pathconf(dest_dirname, _PC_NAME_MAX);
    // With errno cleared beforehand, a negative result that leaves it 0 means there is no limit:
    // nothing is cut, and differing names stay distinct.
    if (name_max < 0) {
      if (errno != 0)
        error(EXIT_FAILURE, errno, "%s", dest_dirname);
      same = false;
    } else {
      // At a limit of 255, names of 300 and 280 bytes that agree that far are one entry; at 400
      // they are not.
      size_t const limit = static_cast<size_t>(name_max);
      same = limit <= source_baselen && limit <= dest_baselen &&
             memcmp(source_basename, dest_basename, limit) == 0;
    }
  }

  free(source_dirname);
  free(dest_dirname);
  return same;
}
