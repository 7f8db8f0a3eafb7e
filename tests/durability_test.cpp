// Making new files and directories durable: one sync for many files, which file a failed
// sync concerns, and the directories a run pins for their name alone.
#include "durability.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "seams/sync-faults.h"
#include "test-support.h"

namespace {

class Durability : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(make_scratch("/tmp/durability"));
    sync_faults_now() = sync_faults{};
    sync_faults_now().active = true;
  }
  void TearDown() override {
    sync_faults_now() = sync_faults{};
    for (int fd : fds)
      close(fd);
    ScratchDirTest::TearDown();
  }

  // N new files of the scratch directory with data not yet written out.
  std::vector<durable_file> written(size_t n) {
    std::vector<durable_file> files;
    for (size_t i = 0; i < n; i++) {
      std::string const name = dir + "/f" + std::to_string(fds.size());
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ(write(fd, "data", 4), 4);
      fds.push_back(fd);
      struct stat st {};
      EXPECT_EQ(fstat(fd, &st), 0);
      files.push_back({fd, st.st_dev, -1});
    }
    return files;
  }

  static std::set<int> fds_of(std::vector<durable_file> const &files) {
    std::set<int> s;
    for (durable_file const &f : files)
      s.insert(f.fd);
    return s;
  }

  std::vector<int> fds;
};

// One file costs its own data sync; several, one sync of their file system (of each, when
// they are on two), and no data sync of any of them.
TEST_F(Durability, several_files_cost_one_sync_of_each_file_system) {
  std::vector<durable_file> one = written(1);
  EXPECT_TRUE(sync_data(one.data(), one.size()));
  EXPECT_EQ(one[0].err, 0);
  EXPECT_EQ(sync_faults_now().fdatasync_fds, fds_of(one));
  EXPECT_EQ(sync_faults_now().syncfs_fds, std::set<int>{});

  sync_faults_now().fdatasync_fds.clear();
  std::vector<durable_file> many = written(5);
  // Two of them taken for files of another file system.
  many[3].dev = many[4].dev = many[0].dev + 1;
  EXPECT_TRUE(sync_data(many.data(), many.size()));
  for (durable_file const &f : many)
    EXPECT_EQ(f.err, 0);
  EXPECT_EQ(sync_faults_now().syncfs_fds, (std::set<int>{many[0].fd, many[3].fd}));
  EXPECT_EQ(sync_faults_now().fdatasync_fds, std::set<int>{});
}

// When the file system's sync fails, each file's own sync finds the ones concerned,
// wherever they stand; an error of no file of the batch concerns none of them, and a host
// without the call gets the files' own syncs.
TEST_F(Durability, failed_sync_is_put_on_the_files_it_concerns) {
  struct Case {
    char const *what;
    int syncfs_errno;
    size_t n;
    std::vector<size_t> bad;
  } const cases[] = {
      {"the only file", 0, 1, {0}},        {"the first", EIO, 3, {0}},
      {"the middle one", EIO, 3, {1}},     {"the first and the last", EIO, 4, {0, 3}},
      {"someone else's file", EIO, 3, {}}, {"no sync of a file system", ENOSYS, 3, {2}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    sync_faults &f = sync_faults_now();
    f.syncfs_errno = c.syncfs_errno;
    f.failing_fds.clear();
    f.fdatasync_fds.clear();
    std::vector<durable_file> files = written(c.n);
    std::set<int> bad;
    for (size_t i : c.bad)
      bad.insert(files[i].fd);
    f.failing_fds = bad;
    EXPECT_EQ(sync_data(files.data(), files.size()), bad.empty());
    for (durable_file const &file : files)
      EXPECT_EQ(file.err, bad.count(file.fd) != 0 ? EIO : 0) << "descriptor " << file.fd;
    EXPECT_EQ(f.fdatasync_fds, fds_of(files));
  }
}

// A run pins its directories for their name alone, which cannot be synced as they are.
TEST_F(Durability, directories_are_synced_through_any_descriptor_of_them) {
  int const path_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(path_fd, 0);
  fds.push_back(path_fd);
  int const read_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(read_fd, 0);
  fds.push_back(read_fd);
  for (int fd : {path_fd, read_fd, static_cast<int>(AT_FDCWD)}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    EXPECT_EQ(sync_directory(fd), 0);
    EXPECT_EQ(sync_file_system_of(fd), 0);
  }
  EXPECT_EQ(sync_directory(1000000), EBADF);
  EXPECT_EQ(sync_file_system_of(1000000), EBADF);
}

// The sync of a file system that fails is the failure, not a cue for a lesser sync.
TEST_F(Durability, failed_sync_of_a_file_system_is_reported) {
  sync_faults_now().syncfs_errno = EIO;
  EXPECT_EQ(sync_file_system_of(AT_FDCWD), EIO);
  sync_faults_now().syncfs_errno = ENOSYS;
  EXPECT_EQ(sync_file_system_of(AT_FDCWD), 0);
}

} // namespace
