// The floor the benchmarks measure against: places files into a directory with the fewest
// system calls the program's atomic sequence allows, and nothing else (no checks, no
// messages beyond a failure's errno). Built twice: linked statically, so that its start-up costs
// nothing, and against the shared C library as the program is.
//
//   floor DIR SOURCE...     each SOURCE becomes DIR/<base name of SOURCE>, mode 0644
//   floor -f DIR SOURCE...  the same, each file synced before it gets its name and DIR
//                           synced once at the end: durable the way of one sync per file
//   floor -d NAME...        each NAME becomes a directory, mode 0755, its ancestors too; a
//                           NAME that exists is looked at once, and must be a directory
//   floor -r DIR SOURCE...  each SOURCE replaces DIR/<base name of SOURCE> the atomic way:
//                           a hidden file made 0600, its data, its mode, the data written
//                           out (no cache flush), then one rename
//   floor -c DIR SOURCE...  each SOURCE is compared with DIR/<base name of SOURCE>; exits 2
//                           at the first that differs
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t BUF_SIZE = 512 * 1024;
char buf[BUF_SIZE];
char other_buf[BUF_SIZE];

[[noreturn]] void fail(char const *what) {
  char msg[256];
  size_t n = 0;
  char const *const parts[] = {"floor: ", what, ": ", strerror(errno), "\n"};
  for (char const *p : parts)
    for (; *p != '\0' && n < sizeof msg; p++)
      msg[n++] = *p;
  ssize_t ignored = write(STDERR_FILENO, msg, n);
  (void)ignored;
  _exit(1);
}

// Writes the temporary name of BASE, ".tmp-BASE", to TMP (SIZE bytes).
void temporary_name(char const *base, char *tmp, size_t size) {
  size_t const len = strlen(base);
  if (len + 6 > size)
    fail(base);
  memcpy(tmp, ".tmp-", 5);
  memcpy(tmp + 5, base, len + 1);
}

// Copies IN (SIZE bytes, named SRC) into OUT (named TMP): reads until a short read, which
// for a regular file is its end, and writes what each brings.
void copy_data(int in, int out, off_t size, char const *src, char const *tmp) {
  size_t const want = static_cast<size_t>(size) < BUF_SIZE ? size + 1 : BUF_SIZE;
  for (;;) {
    ssize_t n = read(in, buf, want);
    if (n < 0)
      fail(src);
    if (n == 0)
      break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w <= 0)
        fail(tmp);
      done += w;
    }
    if (static_cast<size_t>(n) < want)
      break;
  }
}

// Puts the new file open as OUT under NAME in DIR_FD: linked in when it has no name yet
// (replacing a file that is there by way of TMP), else renamed from TMP.
void put_in_place(int dir_fd, int out, bool unnamed, char const *tmp, char const *name) {
  if (unnamed) {
    if (linkat(out, "", dir_fd, name, AT_EMPTY_PATH) == 0)
      return;
    if (errno != EEXIST || linkat(out, "", dir_fd, tmp, AT_EMPTY_PATH) != 0)
      fail(name);
  }
  if (renameat(dir_fd, tmp, dir_fd, name) != 0)
    fail(name);
}

char const *base_name(char const *name) {
  char const *slash = strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// Opens the source SRC for reading and tells its status: the two calls every way of
// placing starts with.
int open_source(char const *src, struct stat *st) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0 || fstat(in, st) != 0)
    fail(src);
  return in;
}

// open, fstat, open the new file with no name (or under a temporary one where the file
// system makes no unnamed files), read until a short read, write, link it in under its
// final name (or rename it there), close both. With SYNC the data and attributes reach the
// disk before the name does.
void place(int dir_fd, char const *src, bool sync) {
  char const *base = base_name(src);
  char tmp[4096];
  temporary_name(base, tmp, sizeof tmp);

  struct stat st;
  int in = open_source(src, &st);
  int out = openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
  bool const unnamed = out >= 0;
  if (!unnamed && errno == EOPNOTSUPP)
    out = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0)
    fail(tmp);
  copy_data(in, out, st.st_size, src, tmp);
  if (sync && fsync(out) != 0)
    fail(tmp);
  if (unnamed) {
    put_in_place(dir_fd, out, unnamed, tmp, base);
    if (close(out) != 0)
      fail(tmp);
  } else {
    if (close(out) != 0)
      fail(tmp);
    put_in_place(dir_fd, out, unnamed, tmp, base);
  }
  close(in);
}

// open, fstat, create a hidden file 0600, read, write, fchmod, write the data out, close
// both, rename it over the destination: the fewest calls that replace a file without its
// name ever holding anything but a whole file, also after a power cut once the file
// system's journal has the rename (without the write-out, ext4 and xfs may then show the
// name with the new size and no data).
void replace(int dir_fd, char const *src) {
  char const *base = base_name(src);
  char tmp[4096];
  temporary_name(base, tmp, sizeof tmp);
  struct stat st;
  int in = open_source(src, &st);
  int out = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0)
    fail(tmp);
  copy_data(in, out, st.st_size, src, tmp);
  if (fchmod(out, 0644) != 0 ||
      sync_file_range(out, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER) != 0 ||
      close(out) != 0)
    fail(tmp);
  close(in);
  if (renameat(dir_fd, tmp, dir_fd, base) != 0)
    fail(base);
}

// Reads up to WANT bytes of FD into TO, stopping only at a short read: a regular file
// answers short at its end alone.
ssize_t read_some(int fd, char *to, size_t want, char const *name) {
  ssize_t n = read(fd, to, want);
  if (n < 0)
    fail(name);
  return n;
}

// open and fstat both, then read both (one call each for a file that fits the buffer, the
// read asking for a byte more than the size so that it also shows the end), compare, close
// both. False when they differ.
bool same(int dir_fd, char const *src) {
  char const *base = base_name(src);
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    fail(src);
  int dst = openat(dir_fd, base, O_RDONLY | O_CLOEXEC);
  if (dst < 0)
    fail(base);
  struct stat st, dst_st;
  if (fstat(in, &st) != 0)
    fail(src);
  if (fstat(dst, &dst_st) != 0)
    fail(base);
  bool equal = st.st_size == dst_st.st_size;
  size_t const want = static_cast<size_t>(st.st_size) < BUF_SIZE ? st.st_size + 1 : BUF_SIZE;
  while (equal) {
    ssize_t const n = read_some(in, buf, want, src);
    equal = read_some(dst, other_buf, want, base) == n && memcmp(buf, other_buf, n) == 0;
    if (n == 0 || static_cast<size_t>(n) < want)
      break;
  }
  close(in);
  close(dst);
  return equal;
}

// One mkdir when the parent exists; the ancestors first when it does not. A name already
// there costs the failed mkdir and one stat, the least that tells it is a directory.
void make_dir(char *name) {
  if (mkdir(name, 0755) == 0)
    return;
  if (errno == EEXIST) {
    struct stat st;
    if (stat(name, &st) != 0)
      fail(name);
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      fail(name);
    }
    return;
  }
  if (errno != ENOENT)
    fail(name);
  for (char *slash = strchr(name + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    int const r = mkdir(name, 0755);
    *slash = '/';
    if (r != 0 && errno != EEXIST)
      fail(name);
  }
  if (mkdir(name, 0755) != 0)
    fail(name);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    errno = EINVAL;
    fail("usage: floor [-f|-r] DIR SOURCE... | floor -d NAME... | floor -c DIR SOURCE...");
  }
  umask(0);
  if (strcmp(argv[1], "-d") == 0) {
    for (int i = 2; i < argc; i++)
      make_dir(argv[i]);
    return 0;
  }
  bool const compare = strcmp(argv[1], "-c") == 0;
  bool const sync = strcmp(argv[1], "-f") == 0;
  bool const atomic = strcmp(argv[1], "-r") == 0;
  int const first = compare || sync || atomic ? 2 : 1;
  if (first + 1 >= argc) {
    errno = EINVAL;
    fail("usage: floor [-f|-r] DIR SOURCE... | floor -d NAME... | floor -c DIR SOURCE...");
  }
  int dir_fd = open(argv[first], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    fail(argv[first]);
  for (int i = first + 1; i < argc; i++) {
    if (compare) {
      if (!same(dir_fd, argv[i]))
        return 2;
    } else if (atomic) {
      replace(dir_fd, argv[i]);
    } else {
      place(dir_fd, argv[i], sync);
    }
  }
  if (sync && fsync(dir_fd) != 0)
    fail(argv[first]);
  return 0;
}
