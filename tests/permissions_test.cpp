// Permission bits and access control lists: exact modes, removal of extended entries, file
// systems without lists, and the report of a failure.
#include <gtest/gtest.h>

#include "needs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "diagnostics.h"
#include "permissions.h"
#include "test-support.h"

extern char **environ;

namespace {

using test_support::in_child;

// Runs a program found through PATH; true when it exits with status 0.
bool run(std::vector<char const *> argv) {
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv.data()),
                   environ) != 0)
    return false;
  int status;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The access list as the list tools show it, numeric ids, one entry a line.
std::string listing(std::string const &file) {
  std::string cmd = "getfacl --omit-header --numeric --absolute-names '" + file + "' 2>&1";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string base_listing(mode_t mode) {
  auto rwx = [](unsigned bits) {
    return std::string{bits & 4 ? 'r' : '-', bits & 2 ? 'w' : '-', bits & 1 ? 'x' : '-'};
  };
  return "user::" + rwx((mode >> 6) & 7) + "\ngroup::" + rwx((mode >> 3) & 7) +
         "\nother::" + rwx(mode & 7) + "\n\n";
}

mode_t mode_of(std::string const &file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

// Makes every later setxattr and fsetxattr of this process fail with ERR, as a host whose
// list call is refused would. False when the filter cannot be installed.
bool refuse_xattr_calls(int err) {
#if defined(__x86_64__)
  constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
  constexpr unsigned arch = 0;
  errno = ENOSYS;
  return false;
#endif
  sock_filter const filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setxattr, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsetxattr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                     const_cast<sock_filter *>(filter)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

class QsetAcl : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    set_program_name("vantle");
    ASSERT_TRUE(make_scratch("permissions-"));
    // Lets nobody reach the files inside.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  // A file of mode START with an extended entry for nobody that grants it everything.
  std::string file_with_extended_entry(char const *name, mode_t start) {
    std::string file = dir + "/" + name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(chmod(file.c_str(), start), 0);
    EXPECT_TRUE(run({"setfacl", "-m", "u:65534:rwx", file.c_str()}));
    EXPECT_NE(listing(file).find("user:65534:rwx\n"), std::string::npos) << listing(file);
    return file;
  }
};

TEST_F(QsetAcl, leaves_exactly_the_mode_and_no_extended_entries) {
  NEEDS_ACL("see the extended entry go");
  mode_t const modes[] = {0600, 0755, 0, 0777, 04755, 02710, 01777, 07000, 07777};
  enum Via { descriptor, name_only, descriptor_with_stale_name };
  for (mode_t mode : modes)
    for (Via via : {descriptor, name_only, descriptor_with_stale_name}) {
      SCOPED_TRACE(testing::Message() << std::oct << mode << " via " << via);
      // Every special bit set beforehand: none may survive unless asked for.
      std::string file = file_with_extended_entry("f", 07777);
      int rc;
      if (via == name_only) {
        rc = qset_acl(file.c_str(), -1, mode);
      } else {
        int fd = open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string stale = dir + "/missing";
        rc = qset_acl(via == descriptor ? file.c_str() : stale.c_str(), fd, mode);
        close(fd);
      }
      EXPECT_EQ(rc, 0) << strerror(errno);
      EXPECT_EQ(mode_of(file), mode);
      EXPECT_EQ(listing(file), base_listing(mode));
      unlink(file.c_str());
    }
}

TEST_F(QsetAcl, default_list_of_a_directory_is_seen) {
  NEEDS_ACL("give a directory a default list");
  std::string const plain = dir + "/plain", inherits = dir + "/inherits";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(inherits.c_str(), 0755), 0);
  ASSERT_TRUE(run({"setfacl", "-d", "-m", "u:65534:rwx", inherits.c_str()}));
  // Asked through descriptors that only pin the directories, as the copy engine holds them.
  int const plain_fd = open(plain.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int const inherits_fd = open(inherits.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(plain_fd, 0);
  ASSERT_GE(inherits_fd, 0);
  EXPECT_FALSE(acl_default_present(plain_fd));
  EXPECT_TRUE(acl_default_present(inherits_fd));
  close(plain_fd);
  close(inherits_fd);
  // What cannot be asked is taken as present, so that the list is still cleared.
  EXPECT_TRUE(acl_default_present(-1));
}

TEST_F(QsetAcl, extended_entry_no_longer_grants_access) {
  NEEDS_ACL("grant nobody access by an entry");
  NEEDS_OTHER_USER("open a file as nobody");
  std::string file = file_with_extended_entry("secret", 0600);
  char const *f = file.c_str();
  auto open_as_nobody = [f] {
    struct Result {
      int fd, err;
    };
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return Result{-2, errno};
    int fd = open(f, O_RDONLY);
    return Result{fd, errno};
  };
  ASSERT_GE(in_child(open_as_nobody).fd, 0);

  ASSERT_EQ(qset_acl(f, -1, 0600), 0);
  auto after = in_child(open_as_nobody);
  EXPECT_EQ(after.fd, -1);
  EXPECT_EQ(after.err, EACCES);
}

TEST_F(QsetAcl, file_system_without_lists_gets_the_mode_alone) {
  NEEDS_REAL_METADATA("see the file system refuse the list");
  struct Result {
    bool mounted;
    int unsupported_errno;
    int by_name, by_name_mode;
    int by_desc, by_desc_mode;
  };
  char const *d = dir.c_str();
  Result r = in_child([d] {
    Result r{};
    // A private mount namespace: the mount goes away with the child, whatever happens.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("ramfs", d, "ramfs", 0, nullptr) != 0)
      return r;
    r.mounted = true;
    std::string file = std::string(d) + "/f";
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
    char const *f = file.c_str();
    // The fixture is only meaningful when the file system really refuses lists.
    r.unsupported_errno = setxattr(f, "system.posix_acl_access", "\2\0\0\0", 4, 0) == 0 ? 0 : errno;
    r.by_name = qset_acl(f, -1, 04751);
    r.by_name_mode = static_cast<int>(mode_of(file));
    r.by_desc = qset_acl(f, fd, 0640);
    r.by_desc_mode = static_cast<int>(mode_of(file));
    close(fd);
    return r;
  });
  if (!r.mounted)
    GTEST_SKIP() << "cannot mount a file system without access control lists here";
  ASSERT_EQ(r.unsupported_errno, EOPNOTSUPP);
  EXPECT_EQ(r.by_name, 0);
  EXPECT_EQ(r.by_name_mode, 04751);
  EXPECT_EQ(r.by_desc, 0);
  EXPECT_EQ(r.by_desc_mode, 0640);
}

TEST_F(QsetAcl, refused_list_call_changes_the_mode_only_when_lists_are_unsupported) {
  NEEDS_REAL_METADATA("see the file system refuse the list");
  struct Case {
    int injected;
    int rc, err;
    mode_t mode_after;
  };
  Case const cases[] = {
      {ENOSYS, 0, 0, 0750},
      {EOPNOTSUPP, 0, 0, 0750},
      {EIO, -1, EIO, 0600},
      {EPERM, -1, EPERM, 0600},
  };
  std::string file = dir + "/f";
  char const *f = file.c_str();
  for (Case const &c : cases) {
    for (bool by_desc : {false, true}) {
      SCOPED_TRACE(testing::Message() << strerror(c.injected) << (by_desc ? " by descriptor" : ""));
      int fd = open(f, O_RDONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchmod(fd, 0600), 0);
      struct Result {
        bool filtered;
        int rc, err;
      };
      int injected = c.injected;
      Result r = in_child([=] {
        if (!refuse_xattr_calls(injected))
          return Result{false, 0, errno};
        int rc = qset_acl(f, by_desc ? fd : -1, 0750);
        return Result{true, rc, errno};
      });
      close(fd);
      if (!r.filtered)
        GTEST_SKIP() << "cannot filter system calls here: " << strerror(r.err);
      EXPECT_EQ(r.rc, c.rc);
      if (c.rc != 0) {
        EXPECT_EQ(r.err, c.err);
      }
      EXPECT_EQ(mode_of(file), c.mode_after);
    }
  }
}

TEST_F(QsetAcl, other_failures_are_returned_and_leave_the_mode) {
  NEEDS_OTHER_USER("be refused as nobody a file that is not nobody's");
  std::string missing = dir + "/no such";
  errno = 0;
  EXPECT_EQ(qset_acl(missing.c_str(), -1, 0644), -1);
  EXPECT_EQ(errno, ENOENT);

  // An ordinary user may not change the list of a file that is not theirs; the mode stays.
  std::string file = dir + "/owned";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  char const *f = file.c_str();
  struct Result {
    int rc, err;
  };
  Result r = in_child([f] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      return Result{-2, errno};
    int rc = qset_acl(f, -1, 0777);
    return Result{rc, errno};
  });
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EPERM);
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST_F(QsetAcl, chmod_or_fchmod_uses_the_descriptor_when_given) {
  std::string file = dir + "/f";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(chmod_or_fchmod("/nonexistent/name", fd, 04711), 0);
  EXPECT_EQ(mode_of(file), 04711u);
  close(fd);
  EXPECT_EQ(chmod_or_fchmod(file.c_str(), -1, 0640), 0);
  EXPECT_EQ(mode_of(file), 0640u);
  errno = 0;
  EXPECT_EQ(chmod_or_fchmod(file.c_str(), fd, 0600), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(mode_of(file), 0640u);
}

} // namespace

namespace {

// A name of the user namespace long enough that a few dozen of them overflow the first
// listing of a file's attribute names.
std::string long_attribute(int i) {
  return "user.a-long-attribute-name-that-fills-the-listing-" + std::to_string(i);
}

// What permission_extras_of says of the file FILE; it must leave errno alone.
permission_extras extras_of(std::string const &file) {
  int fd = open(file.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << file;
  errno = EXDEV;
  permission_extras const e = permission_extras_of(fd);
  EXPECT_EQ(errno, EXDEV) << file;
  close(fd);
  return e;
}

TEST_F(QsetAcl, permission_extras_tell_extended_entries) {
  NEEDS_ACL("give files extended entries");
  std::string const plain = dir + "/plain";
  close(open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(extras_of(plain), permission_extras::none);

  std::string const acl = file_with_extended_entry("acl", 0644);
  EXPECT_EQ(extras_of(acl), permission_extras::present);
  // A list cut back to what the mode says is gone, and with it the extra.
  ASSERT_TRUE(run({"setfacl", "-b", acl.c_str()}));
  EXPECT_EQ(extras_of(acl), permission_extras::none);

  // More names than one listing holds are asked for one by one.
  std::string const crowded = file_with_extended_entry("crowded", 0644);
  std::string const crowded_plain = dir + "/crowded-plain";
  close(open(crowded_plain.c_str(), O_WRONLY | O_CREAT, 0644));
  for (std::string const &f : {crowded, crowded_plain})
    for (int i = 0; i < 30; i++)
      ASSERT_EQ(setxattr(f.c_str(), long_attribute(i).c_str(), "v", 1, 0), 0) << strerror(errno);
  ASSERT_GT(listxattr(crowded.c_str(), nullptr, 0), 1024);
  EXPECT_EQ(extras_of(crowded), permission_extras::present);
  EXPECT_EQ(extras_of(crowded_plain), permission_extras::none);

  // A descriptor that leads nowhere cannot be asked.
  errno = EXDEV;
  EXPECT_EQ(permission_extras_of(-1), permission_extras::unknown);
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(QsetAcl, permission_extras_tell_capabilities) {
  NEEDS_REAL_METADATA("see the capabilities the kernel keeps");
  // Revision 2 capabilities, effective, with CAP_SETUID permitted.
  unsigned char const capability[20] = {1, 0, 0, 2, 0x80};
  std::string const capable = dir + "/capable";
  close(open(capable.c_str(), O_WRONLY | O_CREAT, 0755));
  // Straight to the kernel, so that a wrapper that only pretends cannot fake the privilege.
  if (syscall(SYS_setxattr, capable.c_str(), "security.capability", capability, sizeof capability,
              0) != 0)
    GTEST_SKIP() << "cannot give a file capabilities here: " << strerror(errno);
  EXPECT_EQ(extras_of(capable), permission_extras::present);
}

} // namespace
