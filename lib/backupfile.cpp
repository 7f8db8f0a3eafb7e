#include "backupfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "hash.h"
#include "quotearg.h"
#include "safe-io.h"
#include "xalloc.h"

namespace {
struct catalog_dir;
} // namespace

struct backup_catalog {
  Hash_table *dirs; // of catalog_dir
  // The directory of the last look, as it was named, and what is known of it: the backup
  // made after a look is told by the same name, and needs no new look at the directory.
  int last_dirfd;
  char *last_dir; // owned; null before the first look
  catalog_dir *last;
};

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

// The name limit of the directory DIR (resolved against DIRFD), as pathconf gives it.
long name_max_of(int dirfd, char const *dir) {
  if (dirfd == AT_FDCWD)
    return pathconf(dir, _PC_NAME_MAX);
  unique_fd fd(openat(dirfd, dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? fpathconf(fd.get(), _PC_NAME_MAX) : -1;
}

// Shortens the finished backup name FILE (whose original name was FILELEN bytes, resolved
// against DIRFD) when its last component exceeds the file system's limit: the original
// base name, cut to fit if need be, followed by E.
void check_extension(int dirfd, char *file, size_t filelen, char e) {
  char *base = last_component(file);
  size_t baselen = base_len(base);
  size_t baselen_max = default_name_max;

  if (short_name_max < baselen) {
    long name_max;
    int query_errno;
    {
      dir_of_base dir(base);
      errno = 0;
      name_max = name_max_of(dirfd, file);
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

// A name with numbered backups in a directory, and the highest version among them: its
// digits, the first never '0', so that a longer version is always the higher one.
struct versioned_name {
  char *name; // owned; not NUL-terminated in a search key
  size_t name_len;
  char *version; // owned, NUL-terminated
  size_t version_len;
};

// A directory whose numbered backups have been read, known by its device and inode so
// that two names of one directory share what was learnt.
struct catalog_dir {
  dev_t dev;
  ino_t ino;
  Hash_table *names; // of versioned_name
};

size_t bytes_hash(char const *p, size_t len, size_t n_buckets) {
  size_t h = 14695981039346656037u;
  for (size_t i = 0; i < len; i++)
    h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211u;
  return h % n_buckets;
}

size_t versioned_name_hash(void const *x, size_t n_buckets) {
  auto const *v = static_cast<versioned_name const *>(x);
  return bytes_hash(v->name, v->name_len, n_buckets);
}

bool versioned_name_equal(void const *a, void const *b) {
  auto const *x = static_cast<versioned_name const *>(a);
  auto const *y = static_cast<versioned_name const *>(b);
  return x->name_len == y->name_len && memcmp(x->name, y->name, x->name_len) == 0;
}

void versioned_name_free(void *x) {
  auto *v = static_cast<versioned_name *>(x);
  free(v->name);
  free(v->version);
  free(v);
}

size_t catalog_dir_hash(void const *x, size_t n_buckets) {
  auto const *d = static_cast<catalog_dir const *>(x);
  return (static_cast<size_t>(d->ino) ^ (static_cast<size_t>(d->dev) << 7)) % n_buckets;
}

bool catalog_dir_equal(void const *a, void const *b) {
  auto const *x = static_cast<catalog_dir const *>(a);
  auto const *y = static_cast<catalog_dir const *>(b);
  return x->dev == y->dev && x->ino == y->ino;
}

void catalog_dir_free(void *x) {
  auto *d = static_cast<catalog_dir *>(x);
  hash_free(d->names);
  free(d);
}

Hash_table *new_table(Hash_hasher hasher, Hash_comparator comparator, Hash_data_freer freer) {
  Hash_table *t = hash_initialize(31, nullptr, hasher, comparator, freer);
  if (t == nullptr)
    xalloc_die();
  return t;
}

// Splits ENTRY (LEN bytes) of the form NAME.~N~ into NAME's length and the digits of N;
// false for every other name, among them versions with a leading '0' and an empty NAME.
// The digits run back from the final '~', so "f.~1~.~2~" is version 2 of "f.~1~".
bool split_numbered(char const *entry, size_t len, size_t *name_len, char const **version,
                    size_t *version_len) {
  if (len < sizeof "x.~1~" - 1 || entry[len - 1] != '~')
    return false;
  size_t const end = len - 1;
  size_t start = end;
  while (0 < start && is_ascii_digit(entry[start - 1]))
    start--;
  if (start == end || entry[start] == '0' || start < 3 || entry[start - 1] != '~' ||
      entry[start - 2] != '.')
    return false;
  *name_len = start - 2;
  *version = entry + start;
  *version_len = end - start;
  return true;
}

// Whether version A (A_LEN digits) is above version B.
bool version_above(char const *a, size_t a_len, char const *b, size_t b_len) {
  return b_len < a_len || (a_len == b_len && memcmp(a, b, a_len) > 0);
}

// Learns that NAME (NAME_LEN bytes) has a numbered backup under VERSION in DIR, which
// raises the highest version known for it.
void raise_version(catalog_dir *dir, char const *name, size_t name_len, char const *version,
                   size_t version_len) {
  versioned_name const key = {const_cast<char *>(name), name_len, nullptr, 0};
  auto *known = static_cast<versioned_name *>(hash_lookup(dir->names, &key));
  if (known != nullptr) {
    if (version_above(version, version_len, known->version, known->version_len)) {
      free(known->version);
      known->version = static_cast<char *>(xmemdup(version, version_len + 1));
      known->version[version_len] = '\0';
      known->version_len = version_len;
    }
    return;
  }
  auto *v = static_cast<versioned_name *>(xmalloc(sizeof(versioned_name)));
  v->name = static_cast<char *>(xmemdup(name, name_len));
  v->name_len = name_len;
  v->version = static_cast<char *>(xmemdup(version, version_len + 1));
  v->version[version_len] = '\0';
  v->version_len = version_len;
  if (hash_insert(dir->names, v) == nullptr)
    xalloc_die();
}

catalog_dir *find_dir(backup_catalog const *catalog, struct stat const &st) {
  catalog_dir const key = {st.st_dev, st.st_ino, nullptr};
  return static_cast<catalog_dir *>(hash_lookup(catalog->dirs, &key));
}

// Reads the numbered backups of the directory DIR (resolved against DIRFD) into CATALOG.
// Null when the directory cannot be opened; what it holds is then not known.
catalog_dir *read_dir(backup_catalog *catalog, int dirfd, char const *dir) {
  unique_fd fd(fd_safer(openat(dirfd, dir, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC)));
  if (!fd.valid())
    return nullptr;
  // The directory is known by what was opened, not by what its name led to a moment
  // before.
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    return nullptr;
  if (catalog_dir *known = find_dir(catalog, st))
    return known;
  DIR *dirp = fdopendir(fd.get());
  if (dirp == nullptr)
    return nullptr;
  // The stream owns the descriptor from here.
  fd.release();
  auto *d = static_cast<catalog_dir *>(xmalloc(sizeof(catalog_dir)));
  *d = {st.st_dev, st.st_ino,
        new_table(versioned_name_hash, versioned_name_equal, versioned_name_free)};
  // A read that fails part way leaves what was read: the backups listed so far exist, and
  // a name found taken later moves the number on.
  while (struct dirent const *dp = readdir(dirp)) {
    size_t name_len, version_len;
    char const *version;
    if (dp->d_ino != 0 &&
        split_numbered(dp->d_name, strlen(dp->d_name), &name_len, &version, &version_len))
      raise_version(d, dp->d_name, name_len, version, version_len);
  }
  closedir(dirp);
  if (hash_insert(catalog->dirs, d) == nullptr)
    xalloc_die();
  return d;
}

// What CATALOG knows of the directory DIR (resolved against DIRFD), reading it if it has
// not been read; null when it cannot be looked into.
catalog_dir *look_into_uncached(backup_catalog *catalog, int dirfd, char const *dir) {
  // The first look of a run reads the directory at once, which tells its identity too.
  if (hash_get_n_entries(catalog->dirs) != 0) {
    struct stat st;
    if (fstatat(dirfd, dir, &st, 0) != 0)
      return nullptr;
    if (catalog_dir *known = find_dir(catalog, st))
      return known;
  }
  return read_dir(catalog, dirfd, dir);
}

catalog_dir *look_into(backup_catalog *catalog, int dirfd, char const *dir) {
  catalog_dir *d = look_into_uncached(catalog, dirfd, dir);
  free(catalog->last_dir);
  catalog->last_dir = d != nullptr ? xstrdup(dir) : nullptr;
  catalog->last_dirfd = dirfd;
  catalog->last = d;
  return d;
}

// Writes into *BUFFER (BUFFER_SIZE bytes, holding a name of FILELEN bytes, resolved against
// DIRFD) the name of the next numbered backup: one more than the highest NAME.~N~ in the
// name's directory as CATALOG knows it, or NAME.~1~. The buffer may be reallocated;
// *BUFFER then points to the new one.
numbered_backup_result numbered_backup(backup_catalog *catalog, int dirfd, char **buffer,
                                       size_t buffer_size, size_t filelen) {
  char *buf = *buffer;
  char *base = last_component(buf);
  size_t baselen = base_len(base);

  catalog_dir const *dir;
  {
    dir_of_base cut(base);
    dir = look_into(catalog, dirfd, buf);
  }
  versioned_name const *known = nullptr;
  if (dir != nullptr) {
    versioned_name const key = {base, baselen, nullptr, 0};
    known = static_cast<versioned_name const *>(hash_lookup(dir->names, &key));
  }
  if (known == nullptr) {
    memcpy(base + baselen, ".~1~", 5);
    return BACKUP_IS_NEW;
  }

  char const *const v = known->version;
  size_t const vlen = known->version_len;
  bool const all_9s = strspn(v, "9") == vlen;
  size_t const next_len = vlen + all_9s;
  size_t const needed = filelen + 2 + next_len + 1;
  if (buffer_size <= needed) {
    buf = static_cast<char *>(xnrealloc(buf, needed, 2));
    *buffer = buf;
  }
  char *q = buf + filelen;
  *q++ = '.';
  *q++ = '~';
  // A leading '0' takes the carry of an all-9 number.
  *q = '0';
  q += all_9s;
  memcpy(q, v, vlen);
  q += vlen;
  memcpy(q, "~", 2);
  while (*--q == '9')
    *q = '0';
  ++*q;
  return all_9s ? BACKUP_IS_LONGER : BACKUP_IS_SAME_LENGTH;
}

} // namespace

struct backup_catalog *backup_catalog_new() {
  auto *catalog = static_cast<backup_catalog *>(xmalloc(sizeof(backup_catalog)));
  catalog->dirs = new_table(catalog_dir_hash, catalog_dir_equal, catalog_dir_free);
  catalog->last_dirfd = AT_FDCWD;
  catalog->last_dir = nullptr;
  catalog->last = nullptr;
  return catalog;
}

void backup_catalog_free(struct backup_catalog *catalog) {
  if (catalog == nullptr)
    return;
  hash_free(catalog->dirs);
  free(catalog->last_dir);
  free(catalog);
}

void backup_taken(struct backup_catalog *catalog, int dirfd, char const *backup) {
  if (catalog == nullptr)
    return;
  char const *base = last_component(backup);
  size_t name_len, version_len;
  char const *version;
  if (!split_numbered(base, base_len(base), &name_len, &version, &version_len))
    return;
  // A copy cut to its directory's name, as the look made it.
  size_t const dir_len = static_cast<size_t>(base - backup);
  char *dir = xcharalloc(dir_len + 2);
  memcpy(dir, backup, dir_len);
  memcpy(dir + dir_len, ".", 2);
  catalog_dir *d;
  if (catalog->last_dir != nullptr && catalog->last_dirfd == dirfd &&
      strcmp(catalog->last_dir, dir) == 0) {
    d = catalog->last;
  } else {
    struct stat st;
    d = fstatat(dirfd, dir, &st, 0) == 0 ? find_dir(catalog, st) : nullptr;
  }
  free(dir);
  if (d != nullptr)
    raise_version(d, base, name_len, version, version_len);
}

char *backup_file_name_at(struct backup_catalog *catalog, int dirfd, char const *file,
                          enum backup_type backup_type, char const *suffix, bool *numbered) {
  size_t filelen = strlen(file);
  size_t ssize = strlen(suffix) + 1;
  size_t suffix_size = ssize < numbered_suffix_size_guess ? numbered_suffix_size_guess : ssize;
  size_t buffer_size = filelen + suffix_size + 1;
  char *s = xcharalloc(buffer_size);
  memcpy(s, file, filelen + 1);

  bool simple = true;
  if (backup_type != simple_backups) {
    // Without a record of the run, the directory is read for this name alone.
    backup_catalog *once = catalog == nullptr ? backup_catalog_new() : nullptr;
    numbered_backup_result const found =
        numbered_backup(once != nullptr ? once : catalog, dirfd, &s, buffer_size, filelen);
    backup_catalog_free(once);
    switch (found) {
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
    memcpy(s + filelen, suffix, ssize);
  check_extension(dirfd, s, filelen, '~');
  return s;
}

enum backup_type get_version(char const *context, char const *version, argmatch_exit_fn die) {
  if (version == nullptr || *version == '\0')
    return numbered_existing_backups;
  return backup_types[xargmatch(context, version, backup_args, backup_types, sizeof *backup_types,
                                die)];
}

enum backup_type xget_version(char const *context, char const *version, argmatch_exit_fn die) {
  if (version && *version)
    return get_version(context, version, die);
  return get_version("$VERSION_CONTROL", getenv("VERSION_CONTROL"), die);
}

namespace {

// The value of keyword I, or null when there are no values.
char const *value_of(void const *vallist, size_t valsize, size_t i) {
  return vallist ? static_cast<char const *>(vallist) + i * valsize : nullptr;
}

} // namespace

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
