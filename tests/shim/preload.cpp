// Faults put into a run of the program at exact points, loaded with LD_PRELOAD. Each is
// armed by an environment variable and does nothing otherwise:
//
//   VANTLE_SHIM_SWAP=NAME:TARGET   right after mkdir(NAME) succeeds, NAME is replaced by a
//                                  symbolic link to TARGET, as another user could do
//   VANTLE_SHIM_FCHDIR_FAIL=PATH   fchdir to the directory PATH fails with EACCES
//   VANTLE_SHIM_CHILD_SIGNAL=N     signal N is ignored from the start, and a forked child
//                                  is killed by it at once
//   VANTLE_SHIM_SYSCALL_FAIL=N:E   syscall(N, ...) fails with errno E, as on a kernel that
//                                  lacks call N or under a filter that refuses it
//   VANTLE_SHIM_NO_UNNAMED=1       opening an unnamed file (O_TMPFILE) fails with
//                                  EOPNOTSUPP, as on a file system that makes none
//   VANTLE_SHIM_STAT_SWAP=NAME:TARGET  right after stat(NAME) first succeeds, NAME is moved
//                                  to NAME.moved and a symbolic link to TARGET put in its
//                                  place, as another user could do between two calls
//   VANTLE_SHIM_TAKEN=NAME         right before the first link to NAME, a file holding
//                                  "taken" is made under NAME, as another run could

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
#include <sys/stat.h>
#include <unistd.h>

namespace {

template <typename F> F next_function(char const *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int child_signal() {
  char const *text = getenv("VANTLE_SHIM_CHILD_SIGNAL");
  return text != nullptr ? atoi(text) : 0;
}

__attribute__((constructor)) void ignore_child_signal() {
  if (int sig = child_signal())
    signal(sig, SIG_IGN);
}

} // namespace

extern "C" int mkdir(char const *name, mode_t mode) {
  static auto const real = next_function<int (*)(char const *, mode_t)>("mkdir");
  int result = real(name, mode);
  char const *swap = getenv("VANTLE_SHIM_SWAP");
  char const *colon = swap != nullptr ? strchr(swap, ':') : nullptr;
  if (result == 0 && colon != nullptr && std::string(swap, colon) == name) {
    if (rmdir(name) != 0 || symlink(colon + 1, name) != 0)
      abort();
  }
  return result;
}

extern "C" int stat(char const *name, struct stat *st) {
  static auto const real = next_function<int (*)(char const *, struct stat *)>("stat");
  int result = real(name, st);
  char const *swap = getenv("VANTLE_SHIM_STAT_SWAP");
  char const *colon = swap != nullptr ? strchr(swap, ':') : nullptr;
  static bool swapped = false;
  if (result == 0 && !swapped && colon != nullptr && std::string(swap, colon) == name) {
    swapped = true;
    if (rename(name, (std::string(name) + ".moved").c_str()) != 0 || symlink(colon + 1, name) != 0)
      abort();
  }
  return result;
}

extern "C" int link(char const *from, char const *to) {
  static auto const real = next_function<int (*)(char const *, char const *)>("link");
  char const *taken = getenv("VANTLE_SHIM_TAKEN");
  if (taken != nullptr && strcmp(taken, to) == 0) {
    // O_EXCL makes it the first link only: a name already there is left alone.
    int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 && (write(fd, "taken", 5) != 5 || close(fd) != 0))
      abort();
  }
  return real(from, to);
}

extern "C" int fchdir(int fd) {
  static auto const real = next_function<int (*)(int)>("fchdir");
  char const *fail = getenv("VANTLE_SHIM_FCHDIR_FAIL");
  struct stat target, by_fd;
  if (fail != nullptr && stat(fail, &target) == 0 && fstat(fd, &by_fd) == 0 &&
      target.st_dev == by_fd.st_dev && target.st_ino == by_fd.st_ino) {
    errno = EACCES;
    return -1;
  }
  return real(fd);
}

extern "C" pid_t fork() {
  static auto const real = next_function<pid_t (*)()>("fork");
  pid_t pid = real();
  if (pid == 0) {
    if (int sig = child_signal()) {
      signal(sig, SIG_DFL);
      raise(sig);
    }
  }
  return pid;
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
  return real(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

// The C library's open and its large-file twin, refusing unnamed files when armed.
namespace {

template <char const *Name> int open_or_refuse(char const *name, int flags, va_list ap) {
  static auto const real = next_function<int (*)(char const *, int, ...)>(Name);
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    mode = static_cast<mode_t>(va_arg(ap, int));
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("VANTLE_SHIM_NO_UNNAMED") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(name, flags, mode);
}

constexpr char OPEN[] = "open";
constexpr char OPEN64[] = "open64";

} // namespace

extern "C" int open(char const *name, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int fd = open_or_refuse<OPEN>(name, flags, ap);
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
