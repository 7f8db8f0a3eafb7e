// Faults put into a run of the program at exact points, loaded with LD_PRELOAD. Each is
// armed by an environment variable and does nothing otherwise:
//
//   VANTLE_SHIM_SWAP=NAME:TARGET   right after mkdirat(DIR, NAME) succeeds, NAME is replaced
//                                  by a symbolic link to TARGET, as another user could do
//   VANTLE_SHIM_AFTER_MKDIR=NAME:COMMAND
//                                  right after the first mkdirat(DIR, NAME), made or not,
//                                  the shell runs COMMAND and is waited for: another user's
//                                  step at that exact point
//   VANTLE_SHIM_AFTER_HIDDEN_MKDIR=COMMAND
//                                  right after the first mkdirat(DIR, NAME) of a hidden name
//                                  (one starting with a dot) succeeds, the shell runs COMMAND
//                                  with NAME in VANTLE_SHIM_NAME and is waited for: another
//                                  user's step on a name it learnt by watching the directory
//   VANTLE_SHIM_SYSCALL_FAIL=N:E   syscall(N, ...) fails with errno E, as on a kernel that
//                                  lacks call N or under a filter that refuses it
//   VANTLE_SHIM_TAKE_NAME=PATH     just before the first link of an unnamed file or rename
//                                  that must not replace, PATH is made a file holding
//                                  "intruder", as by another user
//   VANTLE_SHIM_MEANWHILE=NAME:COMMAND
//                                  just before the first rename onto NAME, COMMAND runs in
//                                  the background (sh -c) as another run would at that
//                                  moment; the rename waits until that run ends (or finds
//                                  a lock taken), and the process waits for it at exit
//   VANTLE_SHIM_HOST_FALLBACKS=1   the calls that not every system has are refused as a
//                                  system without them refuses them: renaming without
//                                  replacing and exchanging (EINVAL), unnamed files
//                                  (EOPNOTSUPP), the kernel copy, random bytes, the start
//                                  of a file's write-out and the sync of a whole file
//                                  system (ENOSYS),
//                                  descriptors for the name alone (EINVAL), the change of
//                                  mode with flags (ENOSYS)
//   VANTLE_SHIM_FORK_FAIL=E        fork fails with errno E, as when the user may start no
//                                  more processes (a limit root is not held to)
//   VANTLE_SHIM_NO_UNNAMED=1       opening an unnamed file (O_TMPFILE, by open or openat)
//                                  fails with EOPNOTSUPP, as on a file system that makes none
//   VANTLE_SHIM_STAT_SWAP=NAME:TARGET  right after fstatat(DIR, NAME, ..., 0) first
//                                  succeeds, NAME is moved to NAME.moved and a symbolic link
//                                  to TARGET put in its place, as another user could do
//                                  between two calls
//   VANTLE_SHIM_TAKEN=NAME         right before the first link or rename that must not
//                                  replace to NAME (by link, or by linkat or renameat2 into
//                                  NAME's directory), a file holding "taken" is made under
//                                  NAME, as another run could
//   VANTLE_SHIM_TAKE_FREE=PATH:N   around each of the first N links of an unnamed file or
//                                  renames that must not replace that make PATH's last
//                                  component: PATH is made just before (holding "taker K"
//                                  for the Kth) and, but for the Nth, removed just after, as
//                                  another writer taking and freeing the name would
//   VANTLE_SHIM_AFTER_OPEN=NAME:COMMAND
//                                  right after the first open of NAME (by open or openat,
//                                  the name as given) succeeds, the shell runs COMMAND
//                                  (without this variable) and is waited for: a writer that
//                                  connects to that open of a FIFO, for instance
//   VANTLE_SHIM_MEANWHILE also plays before an exchange of two names onto NAME

// The shim defines open itself, which the fortified inline wrappers would clash with.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template <typename F> F next_function(char const *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool host_fallbacks() {
  return getenv("VANTLE_SHIM_HOST_FALLBACKS") != nullptr;
}

// Fails the call with ERR when the host's fallbacks are to be taken.
bool refuse_for_fallback(int err) {
  if (!host_fallbacks())
    return false;
  errno = err;
  return true;
}

} // namespace

namespace {

// Plays VANTLE_SHIM_AFTER_MKDIR once, after the first creation of NAME.
void after_mkdir(char const *name) {
  static bool ran;
  char const *after = getenv("VANTLE_SHIM_AFTER_MKDIR");
  char const *colon = after != nullptr ? strchr(after, ':') : nullptr;
  if (!ran && colon != nullptr && std::string(after, colon) == name) {
    ran = true;
    if (system(colon + 1) != 0)
      abort();
  }
}

// Plays VANTLE_SHIM_AFTER_HIDDEN_MKDIR once, after the first hidden directory NAME is made.
void after_hidden_mkdir(char const *name) {
  static bool ran;
  char const *command = getenv("VANTLE_SHIM_AFTER_HIDDEN_MKDIR");
  if (ran || command == nullptr || name[0] != '.')
    return;
  ran = true;
  std::string const line = command;
  unsetenv("VANTLE_SHIM_AFTER_HIDDEN_MKDIR");
  setenv("VANTLE_SHIM_NAME", name, 1);
  if (system(line.c_str()) != 0)
    abort();
}

} // namespace

extern "C" int mkdirat(int dir, char const *name, mode_t mode) {
  static auto const real = next_function<int (*)(int, char const *, mode_t)>("mkdirat");
  int result = real(dir, name, mode);
  int const saved_errno = errno;
  if (result == 0)
    after_hidden_mkdir(name);
  char const *swap = getenv("VANTLE_SHIM_SWAP");
  char const *colon = swap != nullptr ? strchr(swap, ':') : nullptr;
  if (result == 0 && colon != nullptr && std::string(swap, colon) == name) {
    if (unlinkat(dir, name, AT_REMOVEDIR) != 0 || symlinkat(colon + 1, dir, name) != 0)
      abort();
  }
  after_mkdir(name);
  errno = saved_errno;
  return result;
}

extern "C" int fstatat(int dir, char const *name, struct stat *st, int flags) {
  static auto const real = next_function<int (*)(int, char const *, struct stat *, int)>("fstatat");
  int result = real(dir, name, st, flags);
  int const saved_errno = errno;
  char const *swap = getenv("VANTLE_SHIM_STAT_SWAP");
  char const *colon = swap != nullptr ? strchr(swap, ':') : nullptr;
  static bool swapped = false;
  if (result == 0 && flags == 0 && !swapped && colon != nullptr &&
      std::string(swap, colon) == name) {
    swapped = true;
    if (renameat(dir, name, dir, (std::string(name) + ".moved").c_str()) != 0 ||
        symlinkat(colon + 1, dir, name) != 0)
      abort();
  }
  errno = saved_errno;
  return result;
}

namespace {

// Makes the file VANTLE_SHIM_TAKEN names when the link about to be made is to it: TO in
// the directory DIR (the name itself, or its last component when DIR is a descriptor).
void take_backup_name(int dir, char const *to) {
  char const *taken = getenv("VANTLE_SHIM_TAKEN");
  if (taken == nullptr)
    return;
  char const *slash = strrchr(taken, '/');
  char const *base = dir != AT_FDCWD && slash != nullptr ? slash + 1 : taken;
  if (strcmp(base, to) != 0)
    return;
  // O_EXCL makes it the first link only: a name already there is left alone.
  int fd = openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0 && (write(fd, "taken", 5) != 5 || close(fd) != 0))
    abort();
}

} // namespace

extern "C" int link(char const *from, char const *to) {
  static auto const real = next_function<int (*)(char const *, char const *)>("link");
  take_backup_name(AT_FDCWD, to);
  return real(from, to);
}

extern "C" pid_t fork() {
  static auto const real = next_function<pid_t (*)()>("fork");
  if (char const *fail = getenv("VANTLE_SHIM_FORK_FAIL")) {
    errno = atoi(fail);
    return -1;
  }
  return real();
}

extern "C" long syscall(long number, ...) {
  static auto const real = next_function<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  long args[6];
  for (long &a : args)
    a = va_arg(ap, long);
  va_end(ap);
  char const *fail = getenv("VANTLE_SHIM_SYSCALL_FAIL");
  char const *colon = fail != nullptr ? strchr(fail, ':') : nullptr;
  if (colon != nullptr && atol(fail) == number) {
    errno = atoi(colon + 1);
    return -1;
  }
  constexpr long FCHMODAT2 = 452;
  if (number == FCHMODAT2 && refuse_for_fallback(ENOSYS))
    return -1;
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace {

// Makes the file of VANTLE_SHIM_TAKE_NAME, once, as another user taking the name would.
void take_name() {
  static bool taken;
  char const *take = getenv("VANTLE_SHIM_TAKE_NAME");
  if (take == nullptr || taken)
    return;
  taken = true;
  int fd = ::open(take, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || write(fd, "intruder", 8) != 8 || close(fd) != 0)
    abort();
}

// Plays VANTLE_SHIM_TAKE_FREE=PATH:N around CALL, a link of an unnamed file or a rename
// that must not replace, when the name it makes is PATH's last component: before each of
// the first N such calls PATH is made, holding "taker K" for the Kth; after each but the
// Nth it is removed again, as another writer taking and freeing the name would.
template <typename Call> int take_and_free(char const *made, Call call) {
  static int calls;
  char const *spec = getenv("VANTLE_SHIM_TAKE_FREE");
  char const *colon = spec != nullptr ? strrchr(spec, ':') : nullptr;
  if (colon == nullptr || atoi(colon + 1) <= calls)
    return call();
  std::string const name(spec, colon);
  size_t const slash = name.rfind('/');
  if (name.substr(slash == std::string::npos ? 0 : slash + 1) != made)
    return call();
  int const k = ++calls;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  std::string const text = "taker " + std::to_string(k);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      close(fd) != 0)
    abort();
  int const r = call();
  int const saved_errno = errno;
  if (k < atoi(colon + 1) && unlink(name.c_str()) != 0)
    abort();
  errno = saved_errno;
  return r;
}

} // namespace

extern "C" int linkat(int old_dir, char const *old_name, int new_dir, char const *new_name,
                      int flags) {
  static auto const real =
      next_function<int (*)(int, char const *, int, char const *, int)>("linkat");
  if ((flags & AT_EMPTY_PATH) != 0) {
    take_name();
    return take_and_free(new_name,
                         [&] { return real(old_dir, old_name, new_dir, new_name, flags); });
  }
  take_backup_name(new_dir, new_name);
  return real(old_dir, old_name, new_dir, new_name, flags);
}

namespace {

// The run started by VANTLE_SHIM_MEANWHILE, which the process waits for before it ends.
pid_t meanwhile_run = -1;

__attribute__((destructor)) void await_meanwhile_run() {
  if (meanwhile_run > 0)
    waitpid(meanwhile_run, nullptr, 0);
}

// Starts COMMAND and waits until it says that it found a lock taken (a byte on the pipe it
// inherits, see flock below) or has ended (the end of the pipe).
void run_meanwhile(char const *command) {
  int busy[2];
  if (pipe(busy) != 0)
    abort();
  pid_t const pid = fork();
  if (pid < 0)
    abort();
  if (pid == 0) {
    close(busy[0]);
    unsetenv("VANTLE_SHIM_MEANWHILE");
    setenv("VANTLE_SHIM_LOCK_BUSY_FD", std::to_string(busy[1]).c_str(), 1);
    execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(busy[1]);
  char c;
  while (read(busy[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(busy[0]);
  meanwhile_run = pid;
}

// Plays VANTLE_SHIM_MEANWHILE once, before the first rename or exchange onto NEW_NAME.
void meanwhile_before_rename(char const *new_name) {
  static bool ran;
  char const *meanwhile = getenv("VANTLE_SHIM_MEANWHILE");
  char const *colon = meanwhile != nullptr ? strchr(meanwhile, ':') : nullptr;
  if (colon != nullptr && !ran && std::string(meanwhile, colon) == new_name) {
    ran = true;
    int const saved_errno = errno;
    run_meanwhile(colon + 1);
    errno = saved_errno;
  }
}

} // namespace

extern "C" int renameat(int old_dir, char const *old_name, int new_dir, char const *new_name) {
  static auto const real = next_function<int (*)(int, char const *, int, char const *)>("renameat");
  meanwhile_before_rename(new_name);
  return real(old_dir, old_name, new_dir, new_name);
}

extern "C" int flock(int fd, int operation) {
  static auto const real = next_function<int (*)(int, int)>("flock");
  static bool told;
  int const r = real(fd, operation);
  char const *busy = getenv("VANTLE_SHIM_LOCK_BUSY_FD");
  if (r != 0 && errno == EWOULDBLOCK && busy != nullptr && !told) {
    told = true;
    int const saved_errno = errno;
    int const busy_fd = atoi(busy);
    if (write(busy_fd, "x", 1) != 1)
      abort();
    close(busy_fd);
    errno = saved_errno;
  }
  return r;
}

extern "C" int renameat2(int old_dir, char const *old_name, int new_dir, char const *new_name,
                         unsigned flags) {
  static auto const real =
      next_function<int (*)(int, char const *, int, char const *, unsigned)>("renameat2");
  if ((flags & RENAME_NOREPLACE) != 0) {
    take_name();
    take_backup_name(new_dir, new_name);
    if (flags == RENAME_NOREPLACE && !host_fallbacks())
      return take_and_free(new_name,
                           [&] { return real(old_dir, old_name, new_dir, new_name, flags); });
  }
  if ((flags & RENAME_EXCHANGE) != 0)
    meanwhile_before_rename(new_name);
  if (flags != 0 && refuse_for_fallback(EINVAL))
    return -1;
  return real(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t n, unsigned flags) {
  static auto const real =
      next_function<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
  if (refuse_for_fallback(ENOSYS))
    return -1;
  return real(fd, offset, n, flags);
}

extern "C" ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t n,
                                   unsigned flags) {
  static auto const real =
      next_function<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>(
          "copy_file_range");
  if (refuse_for_fallback(ENOSYS))
    return -1;
  return real(in, in_off, out, out_off, n, flags);
}

extern "C" int syncfs(int fd) {
  static auto const real = next_function<int (*)(int)>("syncfs");
  if (refuse_for_fallback(ENOSYS))
    return -1;
  return real(fd);
}

extern "C" ssize_t getrandom(void *buf, size_t n, unsigned flags) {
  static auto const real = next_function<ssize_t (*)(void *, size_t, unsigned)>("getrandom");
  if (refuse_for_fallback(ENOSYS))
    return -1;
  return real(buf, n, flags);
}

// The C library's open and its large-file twin, refusing unnamed files when armed.
namespace {

// Whether a file of FLAGS is to be refused, as by a file system that makes no unnamed ones
// or a host without descriptors for the name alone.
bool refused(int flags) {
  if ((flags & O_PATH) != 0 && refuse_for_fallback(EINVAL))
    return true;
  if ((flags & O_TMPFILE) != O_TMPFILE)
    return false;
  if (getenv("VANTLE_SHIM_NO_UNNAMED") == nullptr && !host_fallbacks())
    return false;
  errno = EOPNOTSUPP;
  return true;
}

// Plays VANTLE_SHIM_AFTER_OPEN once, after the first open of NAME that gave FD.
int after_open(char const *name, int fd) {
  static bool ran;
  char const *after = getenv("VANTLE_SHIM_AFTER_OPEN");
  char const *colon = after != nullptr ? strchr(after, ':') : nullptr;
  if (fd < 0 || ran || colon == nullptr || std::string(after, colon) != name)
    return fd;
  ran = true;
  int const saved_errno = errno;
  // The command's own opens are not to play it again.
  std::string const command = colon + 1;
  unsetenv("VANTLE_SHIM_AFTER_OPEN");
  if (system(command.c_str()) != 0)
    abort();
  errno = saved_errno;
  return fd;
}

template <char const *Name> int open_or_refuse(char const *name, int flags, va_list ap) {
  static auto const real = next_function<int (*)(char const *, int, ...)>(Name);
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    mode = static_cast<mode_t>(va_arg(ap, int));
  return refused(flags) ? -1 : after_open(name, real(name, flags, mode));
}

template <char const *Name> int openat_or_refuse(int dir, char const *name, int flags, va_list ap) {
  static auto const real = next_function<int (*)(int, char const *, int, ...)>(Name);
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    mode = static_cast<mode_t>(va_arg(ap, int));
  return refused(flags) ? -1 : after_open(name, real(dir, name, flags, mode));
}

constexpr char OPEN[] = "open";
constexpr char OPEN64[] = "open64";
constexpr char OPENAT[] = "openat";
constexpr char OPENAT64[] = "openat64";

} // namespace

extern "C" int open(char const *name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = open_or_refuse<OPEN>(name, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int openat(int dir, char const *name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openat_or_refuse<OPENAT>(dir, name, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int openat64(int dir, char const *name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = openat_or_refuse<OPENAT64>(dir, name, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int open64(char const *name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = open_or_refuse<OPEN64>(name, flags, ap);
  va_end(ap);
  return fd;
}
