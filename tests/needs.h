// What a test needs from the machine. A test whose need is not met skips with a one-line
// reason instead of failing, so that the suite runs as an ordinary user, as root in a
// container without CAP_SYS_ADMIN, as uid 0 of a user namespace and under an identity
// emulator (a preloaded library that fakes root) too.
//
// A need is met by what the process can do, not by its user ID: each probe tries the thing
// once in a throw-away place and checks the outcome with the kernel itself (raw system
// calls), since a preloaded emulator answers the C library's calls as if they had worked.
// A probe runs once per process; ctest runs each test in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace needs {

// The user and group ID the suite uses for "another user".
inline constexpr uid_t nobody_id = 65534;

// The directory for scratch files: TMPDIR when it names something, else /tmp.
inline std::string temp_dir() {
  char const *t = getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// The process's effective IDs as the kernel sees them, past any preloaded library.
inline uid_t kernel_euid() {
  return static_cast<uid_t>(syscall(SYS_geteuid));
}
inline gid_t kernel_egid() {
  return static_cast<gid_t>(syscall(SYS_getegid));
}

// Whether the C library's idea of the process's identity is the kernel's. A library that
// fakes root makes calls succeed that did nothing, which no test here can see through.
inline bool identity_is_real() {
  return geteuid() == kernel_euid() && getegid() == kernel_egid();
}

// What the kernel says of the file open on FD; false when it cannot say.
inline bool kernel_fstat(int fd, struct statx *st) {
  return syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, st) == 0;
}

// Removes NAME in the directory DIR and everything below it, never following a symbolic
// link; 0, or -1 when anything is left. The kind of each entry is the kernel's (from the
// directory's own listing), so a preloaded library that remembers an older file under a
// reused inode cannot make a directory look like a file.
inline int kernel_remove_at(int dir, char const *name) {
  if (unlinkat(dir, name, 0) == 0)
    return 0;
  if (errno != EISDIR && errno != EPERM)
    return errno == ENOENT ? 0 : -1;
  int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  // Undo modes that would keep the entries from being listed or removed.
  (void)syscall(SYS_fchmod, fd, 0700);
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return -1;
  }
  int result = 0;
  while (struct dirent const *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
        kernel_remove_at(dirfd(d), e->d_name) != 0)
      result = -1;
  closedir(d);
  return unlinkat(dir, name, AT_REMOVEDIR) == 0 ? result : -1;
}

inline bool kernel_remove_tree(std::string const &root) {
  return kernel_remove_at(AT_FDCWD, root.c_str()) == 0;
}

// What the kernel says of NAME relative to the working directory, without following a last
// symbolic link, in the C library's record; -1 with errno on failure. Tests look at files
// through this where a preloaded library could answer from its own records instead.
inline int kernel_lstat(char const *name, struct stat *out) {
  struct statx st {};
  if (syscall(SYS_statx, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0)
    return -1;
  *out = {};
  out->st_dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  out->st_rdev = makedev(st.stx_rdev_major, st.stx_rdev_minor);
  out->st_ino = st.stx_ino;
  out->st_mode = st.stx_mode;
  out->st_nlink = st.stx_nlink;
  out->st_uid = st.stx_uid;
  out->st_gid = st.stx_gid;
  out->st_size = static_cast<off_t>(st.stx_size);
  out->st_blksize = st.stx_blksize;
  out->st_blocks = static_cast<blkcnt_t>(st.stx_blocks);
  out->st_atim = {st.stx_atime.tv_sec, st.stx_atime.tv_nsec};
  out->st_mtim = {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  out->st_ctim = {st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
  return 0;
}

// A probe's outcome: empty when the need is met, else why not (one line, lower case).
using refusal = std::string;

inline std::string error_text(int e) {
  return strerror(e);
}

// Runs FN (returning an errno value, 0 for success) in a forked child, so that a probe that
// changes the process's identity or namespace changes nothing of the test's.
template <typename F> int probe_in_child(F fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return errno;
  if (pid == 0)
    _exit(fn() & 0xff);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// A throw-away directory for probes, removed (with what the probe left in it) by its
// destructor. WHY says why there is none, or why its file could not be made.
struct ProbeDir {
  std::string name;
  refusal why;
  ProbeDir() {
    std::string templ = temp_dir() + "/vantle-probe-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) {
      name = templ;
      return;
    }
    int const e = errno;
    why = "no scratch directory in " + temp_dir() + ": " + error_text(e);
  }
  // Makes the directory's file "f" (mode 0600), open with FLAGS; -1 with WHY set.
  int make_file(int flags) {
    int const fd = open((name + "/f").c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      int const e = errno;
      why = "no scratch file: " + error_text(e);
    }
    return fd;
  }
  ~ProbeDir() {
    if (name.empty())
      return;
    std::string const file = name + "/f";
    unlink(file.c_str());
    rmdir(name.c_str());
  }
  ProbeDir(ProbeDir const &) = delete;
  ProbeDir &operator=(ProbeDir const &) = delete;
};

// Whether the C library's answers about the process and its files are the kernel's: the
// identity is real, and a file the process makes unreadable is unreadable. A preloaded
// library that fakes root keeps modes and owners in records of its own and leaves the real
// ones readable by the caller.
inline refusal probe_real_metadata() {
  if (!identity_is_real())
    return "the user ID is emulated";
  ProbeDir d;
  if (d.name.empty())
    return d.why;
  int fd = d.make_file(O_RDWR);
  if (fd < 0)
    return d.why;
  struct statx st {};
  bool const real = fchmod(fd, 0) == 0 && kernel_fstat(fd, &st) && (st.stx_mode & 07777) == 0;
  close(fd);
  return real ? refusal() : "modes are emulated";
}

// Giving a file to nobody and nogroup, as the kernel then records it.
inline refusal probe_chown() {
  if (refusal r = probe_real_metadata(); !r.empty())
    return r;
  if (kernel_euid() == nobody_id)
    return "the process is nobody, to whom the tests give files";
  ProbeDir d;
  if (d.name.empty())
    return d.why;
  int fd = d.make_file(O_RDWR);
  if (fd < 0)
    return d.why;
  int const e = fchown(fd, nobody_id, nobody_id) == 0 ? 0 : errno;
  struct statx st {};
  bool const given =
      e == 0 && kernel_fstat(fd, &st) && st.stx_uid == nobody_id && st.stx_gid == nobody_id;
  close(fd);
  if (e != 0)
    return error_text(e);
  return given ? refusal() : "the owner did not change";
}

// Drops every group and becomes nobody for good; false with errno if any step fails. A
// process that already is nobody has nothing to give up.
inline bool become_nobody() {
  if (kernel_euid() == nobody_id && kernel_egid() == nobody_id)
    return true;
  return setgroups(0, nullptr) == 0 && setresgid(nobody_id, nobody_id, nobody_id) == 0 &&
         setresuid(nobody_id, nobody_id, nobody_id) == 0;
}

// Becoming nobody (dropping every group) in a child, checked with the kernel.
inline refusal probe_become_nobody() {
  if (refusal r = probe_real_metadata(); !r.empty())
    return r;
  int const e = probe_in_child([] {
    if (!become_nobody())
      return errno;
    return kernel_euid() == nobody_id && kernel_egid() == nobody_id ? 0 : EPERM;
  });
  return e == 0 ? refusal() : error_text(e);
}

// Mounting a small tmpfs in the process's own mount namespace, where the tests mount.
inline refusal probe_mount() {
  ProbeDir d;
  if (d.name.empty())
    return d.why;
  if (mount("tmpfs", d.name.c_str(), "tmpfs", 0, "size=16k") != 0)
    return error_text(errno);
  umount2(d.name.c_str(), MNT_DETACH);
  return {};
}

// Making a character device node (the one of /dev/null) that can be opened and read.
inline refusal probe_mknod() {
  if (refusal r = probe_real_metadata(); !r.empty())
    return r;
  ProbeDir d;
  if (d.name.empty())
    return d.why;
  std::string const node = d.name + "/f";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    return error_text(errno);
  int fd = open(node.c_str(), O_RDONLY);
  if (fd < 0)
    return "the node cannot be opened: " + error_text(errno);
  struct statx st {};
  bool const device = kernel_fstat(fd, &st) && S_ISCHR(st.stx_mode);
  close(fd);
  return device ? refusal() : "no device node was made";
}

// Whether the traced program's own calls are all that strace sees and faults: a library
// preloaded into every process (an identity emulator among them) makes calls of its own,
// and an injected failure of one of those can wedge the run for good.
inline refusal probe_tracing() {
  if (char const *p = getenv("LD_PRELOAD"); p != nullptr && *p != '\0')
    return "every process preloads " + std::string(p) + ", whose calls would be traced too";
  if (system("command -v strace >/dev/null 2>&1") != 0)
    return "strace is not installed";
  if (system("timeout 20 strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
    return "strace cannot trace here";
  return {};
}

// Failing a call of a traced program on purpose: the probe's shell must see its chdir fail.
inline refusal probe_fault_injection() {
  if (refusal r = probe_tracing(); !r.empty())
    return r;
  int const status = system("timeout 20 strace -qq -o /dev/null -e trace=chdir "
                            "-e inject=chdir:error=EACCES sh -c 'cd / 2>/dev/null || exit 3'");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 3)
    return "strace cannot fail calls here";
  return {};
}

// An access control list entry that names nobody, on a file of the scratch directory: the
// file system must keep such lists and nobody must be a user the kernel can name (in a user
// namespace that does not map it, nobody is no one).
inline refusal probe_acl() {
  if (refusal r = probe_real_metadata(); !r.empty())
    return r;
  ProbeDir d;
  if (d.name.empty())
    return d.why;
  int fd = d.make_file(O_WRONLY);
  if (fd < 0)
    return d.why;
  close(fd);
  if (system("command -v setfacl >/dev/null 2>&1") != 0)
    return "setfacl is not installed";
  std::string const command = "setfacl -m u:65534:r '" + d.name + "/f' 2>/dev/null";
  if (system(command.c_str()) != 0)
    return "setfacl refuses an entry for nobody in " + temp_dir();
  return {};
}

// Running as nobody: being nobody already, or becoming nobody.
inline refusal probe_nobody() {
  if (kernel_euid() == nobody_id && kernel_egid() == nobody_id)
    return probe_real_metadata();
  return probe_become_nobody();
}

// Another user than the process's own: becoming nobody while not being it.
inline refusal probe_other_user() {
  if (kernel_euid() == nobody_id)
    return "the process is nobody already";
  return probe_become_nobody();
}

} // namespace needs

// Each macro skips the current test, with a one-line reason naming the need, WHAT it is
// for and why it is not met, unless the probe succeeds. The probe's result is kept for the
// rest of the process.
#define VANTLE_NEEDS_(probe, need, what)                                                           \
  do {                                                                                             \
    static ::needs::refusal const refusal_ = ::needs::probe();                                     \
    if (!refusal_.empty())                                                                         \
      GTEST_SKIP() << "cannot " << need << " here (" << refusal_ << "), needed to " << (what);     \
  } while (0)

// Giving files to another owner and group (nobody, nogroup).
#define NEEDS_CHOWN(what) VANTLE_NEEDS_(probe_chown, "give a file to another user", what)
// Running something as another user than the process's own (nobody).
#define NEEDS_OTHER_USER(what) VANTLE_NEEDS_(probe_other_user, "become another user", what)
// Running something as nobody: being nobody, or becoming nobody.
#define NEEDS_NOBODY(what) VANTLE_NEEDS_(probe_nobody, "run as nobody", what)
// Mounting a small tmpfs in the test's mount namespace.
#define NEEDS_MOUNT(what) VANTLE_NEEDS_(probe_mount, "mount a tmpfs", what)
// Making device nodes that can be opened.
#define NEEDS_MKNOD(what) VANTLE_NEEDS_(probe_mknod, "make a device node", what)
// Modes, owners and extended attributes that are the kernel's, with no preloaded library
// answering for it.
#define NEEDS_REAL_METADATA(what)                                                                  \
  VANTLE_NEEDS_(probe_real_metadata, "see the kernel's own file modes", what)
// Access control lists that name nobody.
#define NEEDS_ACL(what) VANTLE_NEEDS_(probe_acl, "name nobody in an access control list", what)
// Watching a run's system calls with strace.
#define NEEDS_TRACING(what) VANTLE_NEEDS_(probe_tracing, "trace system calls", what)
// Failing chosen system calls of a run with strace.
#define NEEDS_FAULT_INJECTION(what)                                                                \
  VANTLE_NEEDS_(probe_fault_injection, "fail system calls on purpose", what)
