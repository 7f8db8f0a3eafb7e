#include "backupfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "quotearg.h"
#include "safe-io.h"
#include "xalloc.h"

char const *simple_backup_suffix = "~";

namespace {

enum numbered_backup_result {
  BACKUP_IS_SAME_LENGTH = 0, // the new name is as long as an existing backup's name
  BACKUP_IS_LONGER = 1,      // backups exist; the new number has one digit more
  BACKUP_IS_NEW = 2          // no numbered backup exists, or the directory is unreadable
};

// Room for a five-digit version suffix such as ".~12345~" and its NUL; longer versions
// make the scan grow the buffer.
constexpr size_t numbered_suffix_size_guess = 9;

// The name limit assumed when the file system cannot be asked.
constexpr size_t default_name_max = 255;

// Base names this short fit every file system, so their limit is never queried.
constexpr size_t short_name_max = 14;

// The keywords of --backup and VERSION_CONTROL, and the kind each one names.
// clang-format off
constexpr char const *backup_args[] = {
    "none",     "off",
    "simple",   "never",
    "existing", "nil",
    "numbered", "t",
    nullptr};

constexpr enum backup_type backup_types[] = {
    no_backups,                no_backups,
    simple_backups,            simple_backups,
    numbered_existing_backups, numbered_existing_backups,
    numbered_backups,          numbered_backups};
// clang-format on

static_assert(sizeof backup_args / sizeof *backup_args ==
              1 + sizeof backup_types / sizeof *backup_types);

bool is_ascii_digit(char c) {
  return '0' <= c && c <= '9';
}

// Cuts the name at BASE to the directory holding it ("dir/." or ".") until the
// destructor puts the two overwritten bytes back.
class dir_of_base {
public:
  explicit dir_of_base(char *base) : base_(base) {
    memcpy(saved_, base, sizeof saved_);
    base[0] = '.';
    base[1] = '\0';
  }
  ~dir_of_base() { memcpy(base_, saved_, sizeof saved_); }
  dir_of_base(dir_of_base const &) = delete;
  dir_of_base &operator=(dir_of_base const &) = delete;

private:
  char *base_;
  char saved_[2];
};

// Shortens the finished backup name FILE (whose original name was FILELEN bytes) when its
// last component exceeds the file system's limit: the original base name, cut to fit if
// need be, followed by E.
void check_extension(char *file, size_t filelen, char e) {
  char *base = last_component(file);
  size_t baselen = base_len(base);
  size_t baselen_max = default_name_max;

  if (short_name_max < baselen) {
    long name_max;
    int query_errno;
    {
      dir_of_base dir(base);
      errno = 0;
      name_max = pathconf(file, _PC_NAME_MAX);
      query_errno = errno;
    }
    // -1 without errno means no limit: as an unsigned limit it never cuts. A limit of 0
    // would leave no room for E, so it is taken as a failed query.
    if ((0 < name_max) || (name_max < 0 && query_errno == 0))
      baselen_max = static_cast<size_t>(name_max);
  }

  if (baselen_max < baselen) {
    baselen = static_cast<size_t>(file + filelen - base);
    if (baselen_max <= baselen)
      baselen = baselen_max - 1;
    base[baselen] = e;
    base[baselen + 1] = '\0';
  }
}

// Writes into *BUFFER (BUFFER_SIZE bytes, holding a name of FILELEN bytes) the name of the
// next numbered backup: one more than the highest NAME.~N~ in the name's directory, or
// NAME.~1~. The buffer may be reallocated; *BUFFER then points to the new one.
numbered_backup_result numbered_backup(char **buffer, size_t buffer_size, size_t filelen) {
  numbered_backup_result result = BACKUP_IS_NEW;
  char *buf = *buffer;
  char *base = last_component(buf);
  size_t base_offset = static_cast<size_t>(base - buf);
  size_t baselen = base_len(base);

  DIR *dirp;
  {
    dir_of_base dir(base);
    dirp = opendir_safer(buf);
  }
  memcpy(base + baselen, ".~1~", 5);
  if (!dirp)
    return result;

  size_t versionlenmax = 1;
  while (struct dirent const *dp = readdir(dirp)) {
    if (dp->d_ino == 0 || strlen(dp->d_name) < baselen + 4)
      continue;
    // The base name and ".~" as they stand in the buffer.
    if (memcmp(buf + base_offset, dp->d_name, baselen + 2) != 0)
      continue;

    char const *p = dp->d_name + baselen + 2;
    if (!('1' <= *p && *p <= '9'))
      continue;
    bool all_9s = *p == '9';
    size_t versionlen = 1;
    for (; is_ascii_digit(p[versionlen]); versionlen++)
      all_9s &= p[versionlen] == '9';
    if (!(p[versionlen] == '~' && p[versionlen + 1] == '\0'))
      continue;

    // The buffer already holds the highest version seen plus one, so only a version at
    // least that large raises it, whatever order the directory lists the entries in.
    if (!(versionlenmax < versionlen ||
          (versionlenmax == versionlen && memcmp(buf + filelen + 2, p, versionlen) <= 0)))
      continue;

    versionlenmax = versionlen + all_9s;
    result = all_9s ? BACKUP_IS_LONGER : BACKUP_IS_SAME_LENGTH;
    size_t needed = filelen + 2 + versionlenmax + 1;
    if (buffer_size <= needed) {
      buf = static_cast<char *>(xnrealloc(buf, needed, 2));
      buffer_size = needed * 2;
    }

    char *q = buf + filelen;
    *q++ = '.';
    *q++ = '~';
    // A leading '0' takes the carry of an all-9 number.
    *q = '0';
    q += all_9s;
    memcpy(q, p, versionlen + 2); // the digits, '~' and NUL
    q += versionlen;
    while (*--q == '9')
      *q = '0';
    ++*q;
  }

  closedir(dirp);
  *buffer = buf;
  return result;
}

} // namespace

char *backup_file_name(char const *file, enum backup_type backup_type, bool *numbered) {
  size_t filelen = strlen(file);
  size_t ssize = strlen(simple_backup_suffix) + 1;
  size_t suffix_size = ssize < numbered_suffix_size_guess ? numbered_suffix_size_guess : ssize;
  size_t buffer_size = filelen + suffix_size + 1;
  char *s = xcharalloc(buffer_size);
  memcpy(s, file, filelen + 1);

  bool simple = true;
  if (backup_type != simple_backups) {
    switch (numbered_backup(&s, buffer_size, filelen)) {
    case BACKUP_IS_SAME_LENGTH:
      *numbered = true;
      return s;
    case BACKUP_IS_LONGER:
      simple = false;
      break;
    case BACKUP_IS_NEW:
      simple = backup_type == numbered_existing_backups;
      break;
    }
  }

  *numbered = !simple;
  // The scan only ever grows the buffer, so the suffix still fits.
  if (simple)
    memcpy(s + filelen, simple_backup_suffix, ssize);
  check_extension(s, filelen, '~');
  return s;
}

enum backup_type get_version(char const *context, char const *version) {
  if (version == nullptr || *version == '\0')
    return numbered_existing_backups;
  return backup_types[xargmatch(context, version, backup_args, backup_types, sizeof *backup_types,
                                argmatch_die)];
}

enum backup_type xget_version(char const *context, char const *version) {
  if (version && *version)
    return get_version(context, version);
  return get_version("$VERSION_CONTROL", getenv("VERSION_CONTROL"));
}

namespace {

void exit_with_failure() {
  exit(exit_failure);
}

// The value of keyword I, or null when there are no values.
char const *value_of(void const *vallist, size_t valsize, size_t i) {
  return vallist ? static_cast<char const *>(vallist) + i * valsize : nullptr;
}

} // namespace

void (*argmatch_die)(void) = exit_with_failure;

ptrdiff_t argmatch(char const *arg, char const *const *arglist, void const *vallist,
                   size_t valsize) {
  size_t arglen = strlen(arg);
  ptrdiff_t matchind = -1;
  bool ambiguous = false;

  for (size_t i = 0; arglist[i]; i++) {
    if (strncmp(arglist[i], arg, arglen) != 0)
      continue;
    if (strlen(arglist[i]) == arglen)
      return static_cast<ptrdiff_t>(i);
    if (matchind == -1)
      matchind = static_cast<ptrdiff_t>(i);
    else if (vallist == nullptr || memcmp(value_of(vallist, valsize, static_cast<size_t>(matchind)),
                                          value_of(vallist, valsize, i), valsize) != 0)
      ambiguous = true;
  }
  return ambiguous ? -2 : matchind;
}

void argmatch_invalid(char const *context, char const *value, ptrdiff_t problem) {
  char const *format =
      problem == -1 ? _("invalid argument %s for %s") : _("ambiguous argument %s for %s");
  error(0, 0, format, quotearg_n_style(0, locale_quoting_style, value), quote_n(1, context));
}

void argmatch_valid(char const *const *arglist, void const *vallist, size_t valsize) {
  char const *last_val = nullptr;

  fputs(_("Valid arguments are:"), stderr);
  for (size_t i = 0; arglist[i]; i++) {
    char const *val = value_of(vallist, valsize, i);
    if (i == 0 || vallist == nullptr || memcmp(last_val, val, valsize) != 0) {
      fprintf(stderr, "\n  - %s", quote(arglist[i]));
      last_val = val;
    } else {
      fprintf(stderr, ", %s", quote(arglist[i]));
    }
  }
  putc('\n', stderr);
}

ptrdiff_t xargmatch(char const *context, char const *arg, char const *const *arglist,
                    void const *vallist, size_t valsize, argmatch_exit_fn exit_fn) {
  ptrdiff_t res = argmatch(arg, arglist, vallist, valsize);
  if (res >= 0)
    return res;

  argmatch_invalid(context, arg, res);
  argmatch_valid(arglist, vallist, valsize);
  exit_fn();
  // An exit function that returns leaves no index to give back.
  abort();
}
