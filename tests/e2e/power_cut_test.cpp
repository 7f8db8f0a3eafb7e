// What a power cut leaves of a run: on ext4 and xfs images, cut shortly after the program
// exits, right after a --sync run exits, or at a random moment of a --sync run.

#include "power_cut.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int FILES = 20;
constexpr size_t FILE_SIZE = size_t{1} << 20;

std::string file_name(int i) {
  return "f" + std::to_string(i);
}

// The three generations of file I: the backup already there, the file it replaces, and
// the new one the run places.
std::string previous_backup(int i) {
  return tagged_content("backup-" + file_name(i), FILE_SIZE);
}
std::string old_content(int i) {
  return tagged_content("old-" + file_name(i), FILE_SIZE);
}
std::string new_content(int i) {
  return tagged_content("new-" + file_name(i), FILE_SIZE);
}

// What a file found after the cut is, in words, for the failure message: which generation
// of file I it is, or how it falls short of one.
std::string describe(std::string const &found, int i) {
  if (found.empty())
    return "empty";
  std::pair<char const *, std::string> const generations[] = {
      {"the previous backup", previous_backup(i)},
      {"the old file", old_content(i)},
      {"the new file", new_content(i)},
  };
  for (auto const &[what, content] : generations) {
    if (found == content)
      return what;
    if (found.size() < content.size() && content.compare(0, found.size(), found) == 0)
      return std::string(what) + " cut off after " + std::to_string(found.size()) + " bytes";
  }
  return std::to_string(found.size()) + " bytes of no version";
}

// The versions of a name that a cut may leave.
struct Allowed {
  std::vector<std::string> whole;
  bool absent;
};

enum class Work { new_names, replacing, backup_over_backup };

char const *work_name(Work w) {
  switch (w) {
  case Work::new_names:
    return "new_names";
  case Work::replacing:
    return "replacing";
  case Work::backup_over_backup:
    return "backup_over_backup";
  }
  return "";
}

void PrintTo(Work w, std::ostream *os) {
  *os << work_name(w);
}

class PowerCutTest : public PowerCut {
protected:
  // The new files, outside the disk: the run reads them and nothing of them is at stake.
  void make_sources() {
    make_dir("src");
    for (int i = 0; i < FILES; ++i)
      write_file("src/" + file_name(i), new_content(i));
  }

  // What WORK finds on the disk before it runs, written out so that the cut cannot take it.
  // A hidden file an earlier cut left is taken away, so that it is not counted again.
  void lay_old_files(Work work) {
    for (auto const &h : hidden_entries("mnt"))
      ASSERT_EQ(unlink(disk_path(h).c_str()), 0) << h << ": " << strerror(errno);
    for (int i = 0; i < FILES; ++i) {
      if (work != Work::new_names)
        write_file(on_disk(file_name(i)), old_content(i));
      if (work == Work::backup_over_backup)
        write_file(on_disk(file_name(i) + "~"), previous_backup(i));
    }
    settle();
  }

  std::vector<std::string> place_args(Work work, bool sync) {
    std::vector<std::string> args;
    if (sync)
      args.push_back("--sync");
    if (work == Work::backup_over_backup)
      args.push_back("-b");
    args.insert(args.end(), {"-m", "644", "-t", "mnt"});
    for (int i = 0; i < FILES; ++i)
      args.push_back("src/" + file_name(i));
    return args;
  }

  // What a cut at any moment of WORK may leave of file I and of its backup. A new name
  // that a run without --sync made may also come back empty: the file system writes a new
  // file's data when it pleases, and only a sync puts them on the disk before the name.
  static Allowed allowed_file(Work work, int i, bool synced) {
    if (work == Work::new_names)
      return synced ? Allowed{{new_content(i)}, true} : Allowed{{"", new_content(i)}, true};
    return {{old_content(i), new_content(i)}, false};
  }
  static Allowed allowed_backup(int i) { return {{previous_backup(i), old_content(i)}, false}; }

  void expect_one_of(std::string const &name, int i, Allowed const &allowed) {
    if (!exists(on_disk(name))) {
      EXPECT_TRUE(allowed.absent) << name << " is gone after the cut";
      return;
    }
    std::string const found = read_file(on_disk(name));
    bool const whole =
        std::find(allowed.whole.begin(), allowed.whole.end(), found) != allowed.whole.end();
    EXPECT_TRUE(whole) << name << " is " << describe(found, i) << " after the cut";
  }

  void expect_survivors(Work work, bool synced) {
    for (int i = 0; i < FILES; ++i) {
      expect_one_of(file_name(i), i, allowed_file(work, i, synced));
      if (work == Work::backup_over_backup)
        expect_one_of(file_name(i) + "~", i, allowed_backup(i));
    }
  }

  // After a --sync run that succeeded, nothing less than its whole result is allowed.
  void expect_everything_placed(Work work) {
    for (int i = 0; i < FILES; ++i) {
      expect_one_of(file_name(i), i, {{new_content(i)}, false});
      if (work == Work::backup_over_backup)
        expect_one_of(file_name(i) + "~", i, {{old_content(i)}, false});
    }
    EXPECT_EQ(hidden_entries("mnt"), std::vector<std::string>{});
  }
};

// Each test below starts on a fresh disk of its file system.
class OnEachFs : public PowerCutTest, public ::testing::WithParamInterface<FsKind> {
protected:
  void SetUp() override {
    PowerCutTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(make_disk(GetParam()));
  }
};

class WorkOnEachFs : public PowerCutTest,
                     public ::testing::WithParamInterface<std::tuple<FsKind, Work>> {
protected:
  void SetUp() override {
    PowerCutTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(make_disk(std::get<0>(GetParam())));
  }
  Work work() const { return std::get<1>(GetParam()); }
};

std::string fs_param_name(::testing::TestParamInfo<FsKind> const &info) {
  return std::string(fs_name(info.param));
}

std::string work_param_name(::testing::TestParamInfo<std::tuple<FsKind, Work>> const &info) {
  return std::string(fs_name(std::get<0>(info.param))) + "_" + work_name(std::get<1>(info.param));
}

// Without --sync nothing is flushed, but a cut must still find each destination whole: the
// old file or the new one, and a name that was absent either absent, empty or whole.
using DefaultRun = WorkOnEachFs;

TEST_P(DefaultRun, leaves_each_destination_whole_old_or_whole_new) {
  make_sources();
  lay_old_files(work());
  RunResult r = run(place_args(work(), false));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
  ASSERT_NO_FATAL_FAILURE(cut_shortly_after());
  ASSERT_NO_FATAL_FAILURE(reboot());
  expect_survivors(work(), false);
}

INSTANTIATE_TEST_SUITE_P(PowerCut, DefaultRun,
                         ::testing::Combine(::testing::Values(FsKind::ext4, FsKind::xfs),
                                            ::testing::Values(Work::new_names, Work::replacing,
                                                              Work::backup_over_backup)),
                         work_param_name);

// Another program that syncs a file of its own makes the file system write its journal out,
// with the changes of names the run made; a cut right after must still find each
// destination whole. On xfs that journal would otherwise carry renames over files whose new
// data are still in memory only.
TEST_P(DefaultRun, leaves_each_destination_whole_when_another_file_is_synced_after_it) {
  make_sources();
  lay_old_files(work());
  write_file(on_disk("other"), "other");
  settle();
  RunResult r = run(place_args(work(), false));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
  int const other = open(disk_path("other").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0) << strerror(errno);
  EXPECT_EQ(write(other, "+", 1), 1);
  EXPECT_EQ(fsync(other), 0) << strerror(errno);
  close(other);
  ASSERT_NO_FATAL_FAILURE(cut());
  ASSERT_NO_FATAL_FAILURE(reboot());
  expect_survivors(work(), false);
}

// A --sync run that exited 0 has put all of its work on the disk: a cut the moment after
// finds every file, backup and directory.
using SyncRunExited = WorkOnEachFs;

TEST_P(SyncRunExited, everything_it_placed_survives_a_cut) {
  make_sources();
  lay_old_files(work());
  RunResult r = run(place_args(work(), true));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
  ASSERT_NO_FATAL_FAILURE(cut());
  ASSERT_NO_FATAL_FAILURE(reboot());
  expect_everything_placed(work());
}

INSTANTIATE_TEST_SUITE_P(PowerCut, SyncRunExited,
                         ::testing::Combine(::testing::Values(FsKind::ext4, FsKind::xfs),
                                            ::testing::Values(Work::new_names, Work::replacing,
                                                              Work::backup_over_backup)),
                         work_param_name);

using SyncDirectories = OnEachFs;

TEST_P(SyncDirectories, leading_directories_of_D_survive_a_cut) {
  make_sources();
  for (int i = 0; i < 3; ++i) {
    std::string const dest = on_disk("d" + std::to_string(i) + "/sub/deeper/" + file_name(i));
    RunResult r = run({"--sync", "-D", "src/" + file_name(i), dest});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }
  ASSERT_NO_FATAL_FAILURE(cut());
  ASSERT_NO_FATAL_FAILURE(reboot());
  for (int i = 0; i < 3; ++i)
    expect_one_of("d" + std::to_string(i) + "/sub/deeper/" + file_name(i), i,
                  {{new_content(i)}, false});
}

TEST_P(SyncDirectories, directories_of_d_survive_a_cut) {
  RunResult r = run({"--sync", "-d", on_disk("a/b/c"), on_disk("a/x"), on_disk("top")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
  ASSERT_NO_FATAL_FAILURE(cut());
  ASSERT_NO_FATAL_FAILURE(reboot());
  for (char const *d : {"a", "a/b", "a/b/c", "a/x", "top"}) {
    // As the kernel has it: the remounted image reuses the numbers of files a library
    // preloaded into the test (one that fakes root) may remember.
    struct stat st;
    ASSERT_EQ(needs::kernel_lstat(disk_path(d).c_str(), &st), 0) << d << " is gone after the cut";
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d << " is no directory after the cut";
  }
}

INSTANTIATE_TEST_SUITE_P(PowerCut, SyncDirectories, ::testing::Values(FsKind::ext4, FsKind::xfs),
                         fs_param_name);

// The power goes at a moment drawn at random within the time a --sync run of replacements
// takes; the moment is random, what is checked is not: whatever the moment, each
// destination is whole old or whole new, and if the run still exited 0 every file is new.
using SyncRunCut = OnEachFs;

TEST_P(SyncRunCut, at_a_random_moment_each_destination_is_whole_old_or_whole_new) {
  make_sources();
  lay_old_files(Work::replacing);

  // One uncut run shows how long the work takes here, so that the cuts fall inside it.
  auto const started = std::chrono::steady_clock::now();
  RunResult first = run(place_args(Work::replacing, true));
  auto const took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(first.status, 0) << first.err;

  unsigned const seed = std::random_device{}();
  std::mt19937 random(seed);
  long const span_ns =
      std::max<long>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
  for (int round = 0; round < 3; ++round) {
    long const delay_ns = std::uniform_int_distribution<long>(0, span_ns)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed) + ", cut " +
                 std::to_string(delay_ns / 1000) + " us into a run of " +
                 std::to_string(span_ns / 1000) + " us");
    lay_old_files(Work::replacing);

    // The companion answers with the errno of its cut, 0 when the disk went down.
    int answer[2];
    ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
    std::string const mnt = path("mnt");
    RunResult r;
    int cut_errno = -1;
    {
      Companion cutter([&] {
        struct timespec const wait = {delay_ns / 1000000000, delay_ns % 1000000000};
        nanosleep(&wait, nullptr);
        __u32 flags = SHUTDOWN_NO_LOG_FLUSH;
        int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
        int err = fd >= 0 && ioctl(fd, FS_IOC_SHUTDOWN, &flags) == 0 ? 0 : errno;
        (void)!write(answer[1], &err, sizeof err);
      });
      r = run(place_args(Work::replacing, true));
      struct pollfd p = {answer[0], POLLIN, 0};
      if (poll(&p, 1, 30000) == 1)
        (void)!read(answer[0], &cut_errno, sizeof cut_errno);
    }
    close(answer[0]);
    close(answer[1]);
    ASSERT_EQ(cut_errno, 0) << "the cut did not come: " << strerror(cut_errno);
    ASSERT_NO_FATAL_FAILURE(reboot());
    if (r.status == 0) {
      SCOPED_TRACE("the run exited 0, so it had made its work durable before the cut");
      expect_everything_placed(Work::replacing);
    } else {
      expect_survivors(Work::replacing, true);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PowerCut, SyncRunCut, ::testing::Values(FsKind::ext4, FsKind::xfs),
                         fs_param_name);

} // namespace
