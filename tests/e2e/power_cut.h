// Runs of the program on a file system image that then loses its power: the image is
// attached to a loop device and mounted at "mnt" in the scratch directory, the file system
// is shut down without writing its log out (what the disk had is what survives), and it is
// mounted again, which replays the log, to look at what a machine would find on reboot.
#pragma once

#include "harness.h"

#include <iosfwd>
#include <linux/types.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>

// The shutdown request of ext4 and xfs, which older headers do not name.
#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
// Shut down at once: the log is not written out, as when the power goes.
inline constexpr __u32 SHUTDOWN_NO_LOG_FLUSH = 2;

enum class FsKind { ext4, xfs };

std::string_view fs_name(FsKind kind);
void PrintTo(FsKind kind, std::ostream *os);

// The disk of one test, at "mnt" in the scratch directory. Everything it makes goes with
// the test: the mounts live in a mount namespace of the test process alone, and the loop
// device lets go of the image when its last user closes it.
class PowerCut : public E2E {
protected:
  void TearDown() override;

  // Makes an image of KIND in the scratch directory, attaches it and mounts it at "mnt".
  // Skips the test with a one-line reason where the machine refuses any of the steps or
  // lacks the file system's tools; call it under ASSERT_NO_FATAL_FAILURE and return when
  // IsSkipped().
  void make_disk(FsKind kind);

  // Writes everything on the disk out and waits for it: what a test puts there before the
  // run is what the disk had.
  void settle();

  // Cuts the power: shuts the file system down without flushing its log, so that only
  // what had reached the disk stays.
  void cut();

  // Waits past the file system's periodic commit of its journal (one second on the ext4
  // images, which are mounted with commit=1), then cuts: the moment of a machine that
  // loses power shortly after the run, once the journal has had its chance to commit.
  void cut_shortly_after();

  // Unmounts the shut-down file system and mounts it again, replaying its log.
  void reboot();

  // The name of NAME on the disk, relative to the scratch directory and absolute.
  static std::string on_disk(std::string const &name) { return "mnt/" + name; }
  std::string disk_path(std::string const &name) const { return path(on_disk(name)); }

  FsKind kind() const { return kind_; }

private:
  void mount_disk();

  FsKind kind_ = FsKind::ext4;
  std::string device_;
  int loop_fd_ = -1; // held so that the device stays attached between the two mounts
  bool mounted_ = false;
};

// Content that tells files apart at every offset: SIZE bytes made from TAG.
std::string tagged_content(std::string const &tag, size_t size);
