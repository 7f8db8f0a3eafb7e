#include "power_cut.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/loop.h>
#include <ostream>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

struct FsTools {
  char const *type;
  char const *mkfs;
  off_t image_size; // the smallest the tools accept, with room for two sets of files
  char const *mount_options;
};

// The ext4 journal commits every second rather than every five, so that a test need wait
// only briefly for the state a later power cut finds.
constexpr FsTools tools_of(FsKind kind) {
  switch (kind) {
  case FsKind::ext4:
    return {"ext4", "mkfs.ext4 -q -F -b 4096", off_t{128} << 20, "commit=1"};
  case FsKind::xfs:
    return {"xfs", "mkfs.xfs -q -f", off_t{300} << 20, ""};
  }
  return {};
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0)
      close(fd);
  }
  Fd(Fd const &) = delete;
  Fd &operator=(Fd const &) = delete;
};

std::string errno_text() {
  return strerror(errno);
}

} // namespace

std::string_view fs_name(FsKind kind) {
  return tools_of(kind).type;
}

void PrintTo(FsKind kind, std::ostream *os) {
  *os << fs_name(kind);
}

std::string tagged_content(std::string const &tag, size_t size) {
  std::string s;
  s.reserve(size + 32);
  char line[64];
  // Every line names its file and its offset, so a block in the wrong place or a tail cut
  // off shows as a difference.
  for (size_t line_no = 0; s.size() < size; ++line_no) {
    int n = snprintf(line, sizeof line, "%s %09zu\n", tag.c_str(), line_no);
    s.append(line, n);
  }
  s.resize(size);
  return s;
}

void PowerCut::make_disk(FsKind kind) {
  kind_ = kind;
  FsTools const t = tools_of(kind);
  std::string const mkfs_program = std::string(t.mkfs).substr(0, std::string(t.mkfs).find(' '));
  if (shell("PATH=/usr/sbin:/sbin:$PATH command -v " + mkfs_program + " >/dev/null") != 0)
    GTEST_SKIP() << "needs " << mkfs_program << " to make an " << t.type << " image";

  // The mounts stay inside this process and its children, and go when it ends however it
  // ends.
  if (unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "needs a mount namespace of its own: " << errno_text();
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "needs to make its mounts private: " << errno_text();

  std::string const image = path(std::string(t.type) + ".img");
  {
    Fd img(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(img.fd, 0) << image << ": " << errno_text();
    ASSERT_EQ(ftruncate(img.fd, t.image_size), 0) << errno_text();
  }
  ASSERT_EQ(shell("PATH=/usr/sbin:/sbin:$PATH timeout 60 " + std::string(t.mkfs) + " " +
                  std::string(t.type) + ".img >/dev/null"),
            0)
      << "cannot make the " << t.type << " file system";

  Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.fd < 0)
    GTEST_SKIP() << "needs /dev/loop-control to attach an image: " << errno_text();
  Fd img(open(image.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(img.fd, 0) << errno_text();
  // Another test may take the free device between the question and the attachment.
  for (int attempt = 0; loop_fd_ < 0; ++attempt) {
    int n = ioctl(control.fd, LOOP_CTL_GET_FREE);
    if (n < 0)
      GTEST_SKIP() << "needs a free loop device: " << errno_text();
    device_ = "/dev/loop" + std::to_string(n);
    int fd = open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      GTEST_SKIP() << "needs to open " << device_ << ": " << errno_text();
    struct loop_config config {};
    config.fd = static_cast<__u32>(img.fd);
    // Once the mounts and this test let go, the device detaches by itself.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      loop_fd_ = fd;
      break;
    }
    int const err = errno;
    close(fd);
    if (err != EBUSY || attempt == 20) {
      errno = err;
      GTEST_SKIP() << "needs to attach an image to " << device_ << ": " << errno_text();
    }
  }
  ASSERT_EQ(mkdir(path("mnt").c_str(), 0755), 0) << errno_text();
  if (mount(device_.c_str(), path("mnt").c_str(), t.type, 0, t.mount_options) != 0)
    GTEST_SKIP() << "needs to mount an " << t.type << " image: " << errno_text();
  mounted_ = true;
  // Runs as nobody must be able to work there too.
  ASSERT_EQ(chmod(path("mnt").c_str(), 0777), 0) << errno_text();
}

void PowerCut::mount_disk() {
  FsTools const t = tools_of(kind_);
  ASSERT_EQ(mount(device_.c_str(), path("mnt").c_str(), t.type, 0, t.mount_options), 0)
      << "mounting " << t.type << " again: " << errno_text();
  mounted_ = true;
}

void PowerCut::settle() {
  Fd root(open(path("mnt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.fd, 0) << errno_text();
  ASSERT_EQ(syncfs(root.fd), 0) << errno_text();
}

void PowerCut::cut() {
  Fd root(open(path("mnt").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.fd, 0) << errno_text();
  __u32 flags = SHUTDOWN_NO_LOG_FLUSH;
  ASSERT_EQ(ioctl(root.fd, FS_IOC_SHUTDOWN, &flags), 0)
      << "shutting " << fs_name(kind_) << " down: " << errno_text();
}

void PowerCut::cut_shortly_after() {
  struct timespec const wait = {3, 0};
  nanosleep(&wait, nullptr);
  cut();
}

void PowerCut::reboot() {
  ASSERT_EQ(umount(path("mnt").c_str()), 0) << "unmounting after the cut: " << errno_text();
  mounted_ = false;
  mount_disk();
}

void PowerCut::TearDown() {
  if (mounted_ && umount(path("mnt").c_str()) != 0)
    umount2(path("mnt").c_str(), MNT_DETACH);
  mounted_ = false;
  if (loop_fd_ >= 0)
    close(loop_fd_);
  loop_fd_ = -1;
  E2E::TearDown();
}
