// Replacing a destination: the new file takes the name in one step, and nothing that fails,
// is interrupted or runs at the same time leaves a mix of the old and the new.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A run of the program in the background, killed and reaped if the test ends early.
class Background {
public:
  // Starts the program with ARGS in DIR, output discarded, with the signals in IGNORED
  // ignored from the start.
  Background(std::string const &dir, std::vector<std::string> const &args,
             std::vector<int> const &ignored = {}) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("vantle"));
    for (auto const &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
          chdir(dir.c_str()) != 0)
        _exit(126);
      for (int sig : ignored)
        signal(sig, SIG_IGN);
      char const *envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr, nullptr, nullptr, nullptr};
      // The suite run again on the fallbacks of the calls that not every system has.
      if (getenv("VANTLE_E2E_HOST_FALLBACKS") != nullptr) {
        envp[2] = "VANTLE_SHIM_HOST_FALLBACKS=1";
        envp[3] = "LD_PRELOAD=" VANTLE_SHIM;
        envp[4] = "ASAN_OPTIONS=verify_asan_link_order=0";
      }
      execve(VANTLE_PROGRAM, argv.data(), const_cast<char **>(envp));
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Background(Background const &) = delete;
  Background &operator=(Background const &) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the run to end; its wait status.
  int wait() {
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_ = -1;
};

class Replace : public E2E {
protected:
  // Waits until the scratch directory holds one hidden file and it has SIZE bytes, woken by
  // the kernel at each change there; false when that has not happened within ten seconds.
  bool await_hidden_file(off_t size) {
    int const watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir().c_str(), IN_CREATE | IN_MODIFY) < 0) {
      if (watch >= 0)
        close(watch);
      return false;
    }
    bool found = false;
    for (;;) {
      std::vector<std::string> names = hidden_entries();
      struct stat st;
      if (names.size() == 1 && ::stat(path(names[0]).c_str(), &st) == 0 && st.st_size == size) {
        found = true;
        break;
      }
      struct pollfd p = {watch, POLLIN, 0};
      char events[4096];
      if (poll(&p, 1, 10000) != 1 || read(watch, events, sizeof events) <= 0)
        break;
    }
    close(watch);
    return found;
  }

  // Opens the FIFO "fifo" that RUN reads, feeds it part of its data and waits until that
  // part is in the hidden new file. Returns the writing end of the FIFO, or -1.
  int feed_part(Background &run) {
    int fd = open(path("fifo").c_str(), O_WRONLY);
    if (fd < 0 || write(fd, "partial", 7) != 7 || !await_hidden_file(7)) {
      ADD_FAILURE() << "the run " << run.pid() << " never wrote the data it was fed";
      if (fd >= 0)
        close(fd);
      return -1;
    }
    return fd;
  }
};

class Interrupted : public Replace, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, signal_removes_the_new_file_and_ends_the_run_by_that_signal) {
  int const sig = GetParam();
  write_file("dst", "old", 0640);
  ino_t const ino = lstat_of("dst").st_ino;
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  Background run(dir(), {"-m", "644", "fifo", "dst"});
  int fd = feed_part(run);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kill(run.pid(), sig), 0);
  int status = run.wait();
  close(fd);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  EXPECT_EQ(read_file("dst"), "old");
  EXPECT_EQ(lstat_of("dst").st_ino, ino);
  EXPECT_EQ(lstat_of("dst").st_mode & 07777, 0640u);
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Replace, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE),
                         [](auto const &info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(Replace, kill_leaves_the_old_file_whole_and_at_most_one_hidden_file) {
  write_file("dst", "old");
  ino_t const ino = lstat_of("dst").st_ino;
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  Background run(dir(), {"fifo", "dst"});
  int fd = feed_part(run);
  ASSERT_GE(fd, 0);
  // While the copy is under way, the name still holds the whole old file.
  EXPECT_EQ(read_file("dst"), "old");
  EXPECT_EQ(lstat_of("dst").st_ino, ino);
  ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
  run.wait();
  close(fd);
  EXPECT_EQ(read_file("dst"), "old");
  EXPECT_EQ(lstat_of("dst").st_ino, ino);
  EXPECT_LE(hidden_entries().size(), 1u);
}

TEST_F(Replace, link_put_at_the_destination_during_the_copy_is_replaced_not_followed) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  Background run(dir(), {"fifo", "dst"});
  int fd = feed_part(run);
  ASSERT_GE(fd, 0);
  make_symlink("nowhere", "dst");
  ASSERT_EQ(write(fd, " and the rest", 13), 13);
  close(fd);
  int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode));
  EXPECT_EQ(read_file("dst"), "partial and the rest");
  EXPECT_FALSE(exists("nowhere"));
}

TEST_F(Replace, signal_ignored_at_the_start_stays_ignored) {
  write_file("dst", "old");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  Background run(dir(), {"fifo", "dst"}, {SIGTERM});
  int fd = feed_part(run);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  ASSERT_EQ(write(fd, " and the rest", 13), 13);
  close(fd);
  int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file("dst"), "partial and the rest");
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

struct ConcurrentCase {
  char const *name;
  std::vector<std::string> args;
  bool numbered;       // the old files are kept as numbered backups
  bool absent = false; // the name is free when the runs start
};

// Names the case in test listings and failure reports.
void PrintTo(ConcurrentCase const &c, std::ostream *os) {
  *os << c.name;
}

ConcurrentCase const concurrent[] = {
    {"plain", {"-m", "4755", "-o", "65534"}, false},
    {"numbered_backups", {"--backup=numbered", "-m", "640"}, true},
    {"simple_backups", {"--backup=simple", "-m", "640"}, false},
    {"new_name", {"-m", "640"}, false, true},
};

class Concurrent : public Replace, public ::testing::WithParamInterface<ConcurrentCase> {};

TEST_P(Concurrent, runs_placing_one_name_at_once_all_succeed) {
  ConcurrentCase const &c = GetParam();
  if (c.numbered && getenv("VANTLE_E2E_HOST_FALLBACKS") != nullptr)
    GTEST_SKIP() << "without renames that refuse to replace, two runs may take one backup name";
  if (std::find(c.args.begin(), c.args.end(), "-o") != c.args.end())
    NEEDS_CHOWN("give the copies to another user");
  constexpr int runs = 8;
  std::set<std::string> contents = {"original"};
  for (int i = 0; i < runs; i++) {
    // Sizes that differ by more than a page show a copy cut short or mixed.
    std::string const content = std::to_string(i) + std::string(5000 * (i + 1), 'a' + i);
    write_file("src" + std::to_string(i), content);
    contents.insert(content);
  }
  mode_t const mode = c.args[c.args.size() - 1] == "65534" ? 04755 : 0640;
  for (int round = 0; round < 4; round++) {
    if (c.absent)
      unlink(path("dst").c_str());
    else
      write_file("dst", "original");
    std::vector<std::unique_ptr<Background>> all;
    for (int i = 0; i < runs; i++) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"src" + std::to_string(i), "dst"});
      all.push_back(std::make_unique<Background>(dir(), args));
    }
    for (auto &b : all) {
      int status = b->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
    }
    EXPECT_TRUE(contents.count(read_file("dst"))) << "round " << round;
    struct stat st = lstat_of("dst");
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
    if (c.numbered) {
      // Each run kept what it replaced under a name of its own: no backup replaced
      // another. (Two runs may both keep the same old file, and a file placed by one may
      // be replaced by another before anyone keeps it: the runs do not take turns.)
      for (int n = 1; n <= runs; n++) {
        std::string const name = "dst.~" + std::to_string(n) + "~";
        EXPECT_TRUE(exists(name)) << name;
        EXPECT_TRUE(contents.count(read_file(name))) << name << " is not a whole file";
        unlink(path(name).c_str());
      }
      EXPECT_FALSE(exists("dst.~" + std::to_string(runs + 1) + "~"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Replace, Concurrent, ::testing::ValuesIn(concurrent),
                         [](auto const &info) { return std::string(info.param.name); });

// Runs that back up one destination at once: whatever was under the name when a run put
// its file there is that run's backup, so no version is lost and none is kept twice, with
// locks held on the files by someone else, and a run without backups among them replaces
// one version without keeping it and loses no other.
struct VersionsCase {
  char const *name;
  char const *kind;
  bool reader;    // someone holds locks on the destination and its directory throughout
  bool plain_run; // a run without backups starts among the others
};

// Names the case in test listings and failure reports.
void PrintTo(VersionsCase const &c, std::ostream *os) {
  *os << c.name;
}

VersionsCase const versions[] = {
    {"numbered", "numbered", false, false},
    {"numbered_with_locks_held", "numbered", true, false},
    {"numbered_with_locks_held_and_a_plain_run", "numbered", true, true},
    {"simple", "simple", false, false},
    {"simple_with_locks_held", "simple", true, false},
};

class EveryVersionKept : public Replace, public ::testing::WithParamInterface<VersionsCase> {};

TEST_P(EveryVersionKept, by_concurrent_runs_backing_up_one_name) {
  VersionsCase const &c = GetParam();
  bool const numbered = std::string(c.kind) == "numbered";
  if (numbered && getenv("VANTLE_E2E_HOST_FALLBACKS") != nullptr)
    GTEST_SKIP() << "without renames that refuse to replace, two runs may take one backup name";
  constexpr int runs = 8;
  constexpr int rounds = 10;
  for (int round = 0; round < rounds; round++) {
    std::string const tag = "round " + std::to_string(round) + " ";
    std::set<std::string> placed;
    for (int i = 0; i < runs; i++) {
      std::string const content = tag + "version " + std::to_string(i);
      write_file("src" + std::to_string(i), content);
      placed.insert(content);
    }
    std::string const plain = tag + "plain";
    write_file("plain", plain);
    ASSERT_EQ(shell("rm -f dst dst~ dst.~*~"), 0);
    write_file("dst", tag + "original");
    std::unique_ptr<Companion> reader;
    if (c.reader) {
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      std::string const dst = path("dst");
      std::string const here = dir();
      reader = std::make_unique<Companion>([&] {
        int const file = open(dst.c_str(), O_RDONLY);
        int const directory = open(here.c_str(), O_RDONLY | O_DIRECTORY);
        if (file >= 0 && flock(file, LOCK_EX) == 0 && directory >= 0 &&
            flock(directory, LOCK_SH) == 0 && write(ready[1], "x", 1) == 1)
          pause();
      });
      close(ready[1]);
      char x;
      ASSERT_EQ(read(ready[0], &x, 1), 1) << "the locks were not taken";
      close(ready[0]);
    }
    std::vector<std::unique_ptr<Background>> all;
    for (int i = 0; i < runs; i++) {
      all.push_back(std::make_unique<Background>(
          dir(), std::vector<std::string>{std::string("--backup=") + c.kind,
                                          "src" + std::to_string(i), "dst"}));
      if (c.plain_run && i == runs / 2)
        all.push_back(
            std::make_unique<Background>(dir(), std::vector<std::string>{"plain", "dst"}));
    }
    for (auto &b : all) {
      int const status = b->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tag << status;
    }
    reader.reset();
    EXPECT_EQ(hidden_entries(), std::vector<std::string>{}) << tag;
    std::string const last = read_file("dst");
    placed.insert(tag + "original");
    if (c.plain_run)
      placed.insert(plain);
    EXPECT_TRUE(placed.count(last)) << tag << "under the name: " << last;
    if (!numbered) {
      // Only one older version has a place: the one the last run replaced.
      std::string const kept = read_file("dst~");
      EXPECT_NE(kept, last) << tag;
      EXPECT_TRUE(placed.count(kept)) << tag << "dst~: " << kept;
      EXPECT_EQ(lstat_of("dst~").st_nlink, 1u) << tag;
      continue;
    }
    std::multiset<std::string> found = {last};
    std::set<ino_t> inodes = {lstat_of("dst").st_ino};
    for (int n = 1; n <= runs + 2; n++) {
      std::string const name = "dst.~" + std::to_string(n) + "~";
      if (!exists(name))
        continue;
      found.insert(read_file(name));
      EXPECT_TRUE(inodes.insert(lstat_of(name).st_ino).second) << tag << name << " kept twice";
    }
    std::vector<std::string> lost;
    std::set_difference(placed.begin(), placed.end(), found.begin(), found.end(),
                        std::back_inserter(lost));
    EXPECT_EQ(found.size(), placed.size() - lost.size()) << tag << "a version kept twice";
    // The plain run replaced one version, which nobody had kept; its own is kept.
    EXPECT_EQ(lost.size(), c.plain_run ? 1u : 0u)
        << tag << "lost: " << testing::PrintToString(lost);
    EXPECT_TRUE(found.count(c.plain_run ? plain : last)) << tag;
  }
}

INSTANTIATE_TEST_SUITE_P(Replace, EveryVersionKept, ::testing::ValuesIn(versions),
                         [](auto const &info) { return std::string(info.param.name); });

// Other runs that replace the name after a run looked at it and before it puts its file
// there: whatever is under the name at that moment is what the run keeps, so each version
// a backing-up run displaces has a backup of its own. A run without backups in between
// replaces one version without keeping it, as it was asked to, and no other.
TEST_F(Replace, versions_placed_by_other_runs_just_before_a_run_places_its_own_are_backed_up) {
  struct {
    char const *what;
    char const *kind;
    char const *meanwhile; // the other runs, made at that moment, in turn
    std::vector<std::pair<std::string, std::string>> kept; // backup name, content
  } const cases[] = {
      {"numbered",
       "numbered",
       "--backup=numbered b dst",
       {{"dst.~1~", "old"}, {"dst.~2~", "second"}}},
      // Only the version the last run displaced has a place.
      {"simple", "simple", "--backup=simple b dst", {{"dst~", "second"}}},
      // The plain run replaces the old file, which nobody had kept yet; the numbered run
      // after it keeps the plain run's, and the first run the numbered one's.
      {"a plain run, then a numbered one",
       "numbered",
       "p dst && " VANTLE_PROGRAM " --backup=numbered b dst",
       {{"dst.~1~", "plain"}, {"dst.~2~", "second"}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(shell("rm -f dst*"), 0);
    write_file("a", "first");
    write_file("b", "second");
    write_file("p", "plain");
    write_file("dst", "old");
    std::string const backup = std::string("--backup=") + c.kind;
    RunResult r = run({backup, "-v", "a", "dst"},
                      with_faults({std::string("VANTLE_SHIM_MEANWHILE=dst:{ ") + VANTLE_PROGRAM +
                                   " " + c.meanwhile + "; } 2>others-err"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "'a' -> 'dst' (backup: '" + c.kept.back().first + "')\n");
    EXPECT_EQ(read_file("others-err"), "");
    EXPECT_EQ(read_file("dst"), "first");
    std::set<ino_t> inodes = {lstat_of("dst").st_ino};
    for (auto const &[name, content] : c.kept) {
      EXPECT_EQ(read_file(name), content) << name;
      EXPECT_TRUE(inodes.insert(lstat_of(name).st_ino).second) << name << " kept twice";
    }
    EXPECT_FALSE(exists("dst.~3~"));
    EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
  }
}

// Anyone who can read a file can lock it, shared or exclusively, and keep the lock: a run
// that backs the files up waits on none of the locks. With the locks held on every
// destination and on their directory, the run backs every file up and asks for no lock and
// no pause, so that nothing another user holds can delay it. (What it costs against a run
// without the locks is a row of the benchmarks.)
TEST_F(Replace, locks_held_on_every_destination_are_never_waited_on) {
  NEEDS_TRACING("see every call the run makes");
  constexpr int files = 20;
  make_dir("s");
  make_dir("d");
  std::string args = "-b -v -t d";
  std::string out;
  for (int i = 0; i < files; i++) {
    std::string const f = "f" + std::to_string(i);
    write_file("s/" + f, "new " + f);
    write_file("d/" + f, "old");
    args += " s/" + f;
    out += "'s/" + f + "' -> 'd/" + f + "' (backup: 'd/" + f + "~')\n";
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string const where = path("d");
  Companion reader([&] {
    // Shared and exclusive locks in turn, and one on the directory.
    for (int i = 0; i < files; i++) {
      int const fd = open((where + "/f" + std::to_string(i)).c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, i % 2 == 0 ? LOCK_EX : LOCK_SH) != 0)
        _exit(1);
    }
    int const fd = open(where.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0 && flock(fd, LOCK_EX) == 0 && write(ready[1], "x", 1) == 1)
      pause();
  });
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the locks were not taken";
  close(ready[0]);
  ASSERT_EQ(shell("LC_ALL=C ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o run.trace " VANTLE_PROGRAM
                  " " +
                  args + " >run.out 2>run.err"),
            0)
      << read_file("run.err");
  EXPECT_EQ(read_file("run.out"), out);
  EXPECT_EQ(read_file("run.err"), "");
  for (int i = 0; i < files; i++) {
    std::string const f = "d/f" + std::to_string(i);
    EXPECT_EQ(read_file(f), "new f" + std::to_string(i));
    EXPECT_EQ(read_file(f + "~"), "old");
  }
  std::string const trace = read_file("run.trace");
  for (char const *call :
       {" flock(", " nanosleep(", " clock_nanosleep(", "F_SETLK", "F_OFD_SETLK", " lockf("})
    EXPECT_EQ(trace.find(call), std::string::npos) << "the run called " << call;
}

TEST_F(Replace, compare_succeeds_on_a_read_only_file_system_when_nothing_differs) {
  NEEDS_MOUNT("mount a tmpfs");
  make_dir("mnt");
  ASSERT_EQ(shell("mount -t tmpfs -o size=64k tmpfs mnt"), 0);
  write_file("a", "same");
  write_file("mnt/a", "same", 0644);
  ASSERT_EQ(shell("mount -o remount,ro mnt"), 0);
  RunResult r = run({"-C", "-v", "-m", "644", "a", "mnt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // A difference still needs a copy, which the file system refuses.
  r = run({"-C", "-m", "600", "a", "mnt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create regular file 'mnt/a': Read-only file system\n");
  EXPECT_EQ(lstat_of("mnt/a").st_mode & 07777, 0644u);
}

TEST_F(Replace, compare_never_opens_a_fifo_or_follows_a_link_at_the_destination) {
  write_file("a", "same");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  write_file("other", "same", 0755);
  make_symlink("other", "link");
  RunResult r = run({"-C", "a", "fifo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstat_of("fifo").st_mode));
  EXPECT_EQ(read_file("fifo"), "same");
  r = run({"-C", "a", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstat_of("link").st_mode));
}

TEST_F(Replace, works_without_proc) {
  NEEDS_MOUNT("mount over /proc in a private mount namespace");
  if (sanitized)
    GTEST_SKIP() << "the sanitizer's run-time needs /proc";
  write_file("a", "new");
  write_file("b", "old");
  // Everything runs in a namespace of its own, so the mount over /proc goes with it.
  int status = shell("unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs none /proc && "
                     "[ ! -e /proc/self ] && " VANTLE_PROGRAM
                     " -b -p -o 65534 -g 65534 -m 4755 a b 2>err && " VANTLE_PROGRAM
                     " -o 65534 -m 640 a c 2>>err && " VANTLE_PROGRAM
                     " -C -o 65534 -m 640 a c 2>>err && ls -i c > c-after'");
  EXPECT_EQ(status, 0) << read_file("err");
  EXPECT_EQ(read_file("err"), "");
  struct stat st = lstat_of("b");
  EXPECT_EQ(read_file("b"), "new");
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(read_file("b~"), "old");
  // A new name: the file is linked in through its descriptor; the comparison then opens
  // it by name and finds it identical.
  st = lstat_of("c");
  EXPECT_EQ(read_file("c-after"), std::to_string(st.st_ino) + " c\n");
  EXPECT_EQ(read_file("c"), "new");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  struct stat self;
  EXPECT_EQ(::stat("/proc/self", &self), 0) << "the mount over /proc leaked out";
}

TEST_F(Replace, numbered_backup_never_replaces_an_existing_backup) {
  // The strip program, working in a directory of its own inside the destination's, takes
  // the backup name found free before vantle does.
  write_file("taker", "#!/bin/sh\nprintf meanwhile > ../b.~1~\n", 0755);
  write_file("a", "new");
  write_file("b", "old");
  RunResult r = run({"--backup=numbered", "-s", "--strip-program", path("taker"), "-v", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a' -> 'b' (backup: 'b.~2~')\n");
  EXPECT_EQ(read_file("b.~1~"), "meanwhile");
  EXPECT_EQ(read_file("b.~2~"), "old");
  EXPECT_EQ(read_file("b"), "new");
}

TEST_F(Replace, simple_backup_replaces_an_older_one_and_keeps_other_names_of_the_old_file) {
  write_file("a", "new");
  write_file("b", "old");
  write_file("b~", "older");
  ASSERT_EQ(link(path("b").c_str(), path("old-link").c_str()), 0);
  ino_t const old_ino = lstat_of("b").st_ino;
  RunResult r = run({"-b", "-v", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a' -> 'b' (backup: 'b~')\n");
  EXPECT_EQ(read_file("b"), "new");
  EXPECT_EQ(lstat_of("b~").st_ino, old_ino);
  EXPECT_EQ(read_file("old-link"), "old");
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

struct FallbackCase {
  char const *name;
  char const *inject;              // the refusal a file system without the call would give
  std::vector<std::string> args;   // backup options
  std::vector<std::string> before; // backups present beforehand
  std::string backup;              // the name the old file gets
};

// Names the case in test listings and failure reports.
void PrintTo(FallbackCase const &c, std::ostream *os) {
  *os << c.name;
}

FallbackCase const fallbacks[] = {
    {"no_hard_links", "link:error=EPERM", {"-b"}, {}, "b~"},
    {"no_hard_links_older_backup", "link:error=EPERM", {"-b"}, {"b~"}, "b~"},
    {"no_hard_links_numbered", "link:error=EPERM", {"--backup=numbered"}, {"b.~1~"}, "b.~2~"},
    {"no_exchange", "renameat2:error=EINVAL", {"-b"}, {"b~"}, "b~"},
};

class Fallback : public Replace, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(Fallback, backup_is_made_by_renames_where_links_or_exchanges_are_refused) {
  if (sanitized)
    GTEST_SKIP() << "a sanitized build makes calls of its own that would be refused too";
  NEEDS_FAULT_INJECTION("refuse links or exchanges");
  FallbackCase const &c = GetParam();
  write_file("a", "new");
  write_file("b", "old");
  for (auto const &f : c.before)
    write_file(f, "earlier");
  ino_t const old_ino = lstat_of("b").st_ino;
  std::string line = std::string("LC_ALL=C strace -qq -f -o /dev/null -e inject=") + c.inject +
                     " " VANTLE_PROGRAM " -v";
  for (auto const &a : c.args)
    line += " " + a;
  int status = shell(line + " a b >out 2>err");
  EXPECT_EQ(status, 0) << read_file("err");
  EXPECT_EQ(read_file("out"), "'a' -> 'b' (backup: '" + c.backup + "')\n");
  EXPECT_EQ(read_file("b"), "new");
  EXPECT_EQ(lstat_of(c.backup).st_ino, old_ino);
  for (auto const &f : c.before) {
    if (f != c.backup) {
      EXPECT_EQ(read_file(f), "earlier") << f;
    }
  }
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Replace, Fallback, ::testing::ValuesIn(fallbacks),
                         [](auto const &info) { return std::string(info.param.name); });

// A destination that is not there yet: the new file has no name until it is complete, and
// where the system cannot give it one that way, a hidden name is used as for a replacement.
struct NewNameCase {
  char const *name;
  char const *fault;  // NAME=VALUE arming the fault shim, or null
  char const *inject; // a refusal strace puts in, or null
  int linkats;        // calls expected, failed ones included
  int renames;
};

// Names the case in test listings and failure reports.
void PrintTo(NewNameCase const &c, std::ostream *os) {
  *os << c.name;
}

NewNameCase const new_names[] = {
    {"linked_in", nullptr, nullptr, 3, 0},
    // The kernel refuses to link a descriptor: /proc serves, for the rest of the run.
    {"descriptor_link_refused", nullptr, "linkat:error=ENOENT:when=1", 4, 0},
    // No way to link at all: the first file is made again under a hidden name, then all.
    {"every_link_refused", nullptr, "linkat:error=ENOENT", 2, 3},
    // A link that finds the name taken has the destination looked at again; found free, the
    // name is linked after all.
    {"first_name_freed_meanwhile", nullptr, "linkat:error=EEXIST:when=1", 4, 0},
    {"later_name_freed_meanwhile", nullptr, "linkat:error=EEXIST:when=2", 4, 0},
    {"no_unnamed_files", "VANTLE_SHIM_NO_UNNAMED=1", nullptr, 0, 3},
};

class NewName : public Replace, public ::testing::WithParamInterface<NewNameCase> {};

TEST_P(NewName, new_file_gets_its_name_only_when_complete) {
  if (sanitized)
    GTEST_SKIP() << "a sanitized build makes calls of its own that would be refused too";
  NEEDS_FAULT_INJECTION("refuse the ways of linking a new file in");
  NewNameCase const &c = GetParam();
  for (char const *f : {"a", "b", "c"})
    write_file(f, std::string("new ") + f);
  make_dir("d");
  std::string line = "LC_ALL=C ";
  if (c.fault != nullptr)
    line += std::string(c.fault) + " LD_PRELOAD=" VANTLE_SHIM " ";
  line += "strace -qq -o calls -e trace=linkat,rename,renameat,renameat2";
  if (c.inject != nullptr)
    line += std::string(" -e inject=") + c.inject;
  int status = shell(line + " " VANTLE_PROGRAM " -v -m 640 -t d a b c >out 2>err");
  EXPECT_EQ(status, 0) << read_file("err");
  EXPECT_EQ(read_file("err"), "");
  EXPECT_EQ(read_file("out"), "'a' -> 'd/a'\n'b' -> 'd/b'\n'c' -> 'd/c'\n");
  for (char const *f : {"a", "b", "c"}) {
    std::string const name = std::string("d/") + f;
    EXPECT_EQ(read_file(name), std::string("new ") + f);
    struct stat st = lstat_of(name);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(st.st_nlink, 1u) << name;
  }
  EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
  std::string const calls = read_file("calls");
  auto count = [&calls](std::string const &call) {
    int n = 0;
    for (size_t at = 0; (at = calls.find("\n" + call + "(", at)) != std::string::npos; at++)
      n++;
    return n + (calls.rfind(call + "(", 0) == 0);
  };
  EXPECT_EQ(count("linkat"), c.linkats) << calls;
  EXPECT_EQ(count("rename") + count("renameat") + count("renameat2"), c.renames) << calls;
}

INSTANTIATE_TEST_SUITE_P(Replace, NewName, ::testing::ValuesIn(new_names),
                         [](auto const &info) { return std::string(info.param.name); });

// A later destination that is taken gets every check before its data are copied, with the
// output a first one would get.
struct TakenCase {
  char const *name;
  char const *setup;                // shell commands run in the scratch directory
  std::vector<std::string> sources; // placed with -v -m 640 -t d
  int status;
  std::string out, err;
};

// Names the case in test listings and failure reports.
void PrintTo(TakenCase const &c, std::ostream *os) {
  *os << c.name;
}

TakenCase const taken[] = {
    {"file",
     "printf old > d/c",
     {"a", "b", "c"},
     0,
     "'a' -> 'd/a'\n'b' -> 'd/b'\nremoved 'd/c'\n'c' -> 'd/c'\n",
     ""},
    {"link",
     "printf victim > victim; ln -s ../victim d/c",
     {"a", "b", "c"},
     0,
     "'a' -> 'd/a'\n'b' -> 'd/b'\nremoved 'd/c'\n'c' -> 'd/c'\n",
     ""},
    {"directory",
     "mkdir d/c",
     {"a", "b", "c"},
     1,
     "'a' -> 'd/a'\n'b' -> 'd/b'\n",
     "cannot overwrite directory 'd/c' with non-directory\n"},
    {"just_created",
     "mkdir x; printf other > x/a",
     {"a", "b", "x/a"},
     1,
     "'a' -> 'd/a'\n'b' -> 'd/b'\n",
     "will not overwrite just-created 'd/a' with 'x/a'\n"},
};

class Taken : public Replace, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(Taken, destination_found_taken_at_its_link_gets_the_checks) {
  TakenCase const &c = GetParam();
  for (char const *f : {"a", "b", "c"})
    write_file(f, std::string("new ") + f);
  make_dir("d");
  ASSERT_EQ(shell(c.setup), 0);
  ino_t const before = exists("d/c") ? lstat_of("d/c").st_ino : 0;
  std::vector<std::string> args = {"-v", "-m", "640", "-t", "d"};
  args.insert(args.end(), c.sources.begin(), c.sources.end());
  RunResult r = run(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err.empty() ? "" : prefix + c.err);
  EXPECT_EQ(read_file("d/a"), "new a");
  EXPECT_EQ(read_file("d/b"), "new b");
  if (c.status == 0) {
    struct stat st = lstat_of("d/c");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_ino, before);
    EXPECT_EQ(read_file("d/c"), "new c");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  } else if (before != 0) {
    EXPECT_EQ(lstat_of("d/c").st_ino, before);
  }
  if (exists("victim")) {
    EXPECT_EQ(read_file("victim"), "victim");
  }
  EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
}

// A name another user makes between the look at the destination and the link of the new
// file gets the checks then, and is replaced, or backed up, like any destination found there.
TEST_F(Replace, name_taken_before_the_link_is_replaced_as_if_found_there) {
  struct {
    std::vector<std::string> args;
    char const *out;
    char const *backup; // what the backup holds, or null for none
  } const cases[] = {
      {{"-v", "-t", "d", "a"}, "removed 'd/a'\n'a' -> 'd/a'\n", nullptr},
      {{"-v", "-b", "-t", "d", "a"}, "'a' -> 'd/a' (backup: 'd/a~')\n", "intruder"},
  };
  write_file("a", "new a");
  for (auto const &c : cases) {
    SCOPED_TRACE(c.out);
    ASSERT_EQ(shell("rm -rf d && mkdir d"), 0);
    RunResult r = run(c.args, with_faults({"VANTLE_SHIM_TAKE_NAME=d/a"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file("d/a"), "new a");
    EXPECT_EQ(exists("d/a~"), c.backup != nullptr);
    if (c.backup != nullptr) {
      EXPECT_EQ(read_file("d/a~"), c.backup);
    }
    EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
  }
}

// A name taken, freed and taken again by another writer between the look at the
// destination and the step that places the new file: each time it is found taken it gets
// every check, so that what is there at the end is replaced as a destination found there
// is, backed up under -b and announced as removed under -v.
TEST_F(Replace, name_taken_freed_and_taken_again_gets_the_checks_each_time) {
  if (getenv("VANTLE_E2E_HOST_FALLBACKS") != nullptr)
    GTEST_SKIP() << "without renames that refuse to replace, the name is looked at first";
  struct {
    std::vector<std::string> args;
    char const *fault; // the way the new file is made, or null for an unnamed one
    char const *out;
    bool backup;
  } const cases[] = {
      {{"-v", "-t", "d", "a"}, nullptr, "removed 'd/a'\n'a' -> 'd/a'\n", false},
      {{"-v", "-b", "-t", "d", "a"}, nullptr, "'a' -> 'd/a' (backup: 'd/a~')\n", true},
      {{"-v", "-t", "d", "a"}, "VANTLE_SHIM_NO_UNNAMED=1", "removed 'd/a'\n'a' -> 'd/a'\n", false},
      {{"-v", "-b", "-t", "d", "a"},
       "VANTLE_SHIM_NO_UNNAMED=1",
       "'a' -> 'd/a' (backup: 'd/a~')\n",
       true},
  };
  write_file("a", "new a");
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.out) + (c.fault != nullptr ? c.fault : ""));
    ASSERT_EQ(shell("rm -rf d && mkdir d"), 0);
    std::vector<std::string> faults = {"VANTLE_SHIM_TAKE_FREE=d/a:2"};
    if (c.fault != nullptr)
      faults.push_back(c.fault);
    RunResult r = run(c.args, with_faults(faults));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file("d/a"), "new a");
    EXPECT_EQ(exists("d/a~"), c.backup);
    if (c.backup) {
      EXPECT_EQ(read_file("d/a~"), "taker 2");
    }
    EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
  }
}

// A name that another writer keeps taking and freeing is given up after a few rounds of
// checks, with the error that the last step met, in each language.
TEST_F(Replace, name_taken_and_freed_without_end_fails_the_operand) {
  if (getenv("VANTLE_E2E_HOST_FALLBACKS") != nullptr)
    GTEST_SKIP() << "without renames that refuse to replace, the name is looked at first";
  struct {
    char const *locale;
    std::string err;
  } const languages[] = {
      {"C", prefix + "cannot create regular file 'd/a': " + error_text(EEXIST, "C") + "\n"},
      {"C.UTF-8", prefix + "cannot create regular file \u2018d/a\u2019: " +
                      error_text(EEXIST, "C.UTF-8") + "\n"},
      {"de_DE.UTF-8", prefix + "regul\u00e4re Datei \u201ed/a\u201c kann nicht angelegt werden: " +
                          error_text(EEXIST, "de_DE.UTF-8") + "\n"},
  };
  write_file("a", "new a");
  write_file("b", "new b");
  std::string missing;
  for (auto const &l : languages) {
    if (!have_locale(l.locale) || (std::string(l.locale) != "C" && !VANTLE_CATALOGUES)) {
      missing += std::string(" ") + l.locale;
      continue;
    }
    for (char const *kind : {"--backup=none", "-b"}) {
      SCOPED_TRACE(std::string(l.locale) + " " + kind);
      ASSERT_EQ(shell("rm -rf d && mkdir d"), 0);
      RunOptions opts = with_faults({"VANTLE_SHIM_TAKE_FREE=d/a:1000"});
      opts.env.push_back(std::string("LC_ALL=") + l.locale);
      opts.program = VANTLE_BUILDTREE_PROGRAM;
      RunResult r = run({kind, "-t", "d", "a", "b"}, opts);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, l.err);
      EXPECT_FALSE(exists("d/a"));
      EXPECT_FALSE(exists("d/a~"));
      // The next operand is placed.
      EXPECT_EQ(read_file("d/b"), "new b");
      EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
    }
  }
  if (!missing.empty())
    GTEST_SKIP() << "not checked in" << missing << ": the locale or the catalogues are missing";
}

// A signal that the handlers catch, arriving at any step of a placement with a backup, sees
// the names before the placement or after it, never between: no old file left under a
// hidden name, no backup that is a second name of the destination.
TEST_F(Replace, signal_during_a_backup_sees_the_names_before_or_after_it) {
  NEEDS_FAULT_INJECTION("send a signal right after a chosen call");
  if (sanitized)
    GTEST_SKIP() << "the sanitizer's run-time makes system calls of its own";
  struct {
    char const *what;
    char const *args;
    char const *older; // a backup there before, or null
    char const *backup;
  } const kinds[] = {
      {"a first simple backup", "-b", nullptr, "dst~"},
      {"a simple backup over an existing one", "-b", "dst~", "dst~"},
      {"a numbered backup", "--backup=numbered", "dst.~1~", "dst.~2~"},
  };
  for (auto const &k : kinds)
    for (char const *call : {"linkat", "renameat", "renameat2"})
      for (int when = 1; when <= 3; when++) {
        std::string const at = std::string(call) + ":when=" + std::to_string(when);
        SCOPED_TRACE(std::string(k.what) + ", signal after " + at);
        ASSERT_EQ(shell("rm -f dst* .[!.]* && printf old > dst && printf new > src"), 0);
        if (k.older != nullptr)
          write_file(k.older, "older");
        ino_t const old_ino = lstat_of("dst").st_ino;
        int const status = shell("LC_ALL=C strace -qq -o /dev/null -e inject=" + std::string(call) +
                                 ":signal=SIGTERM:when=" + std::to_string(when) +
                                 " " VANTLE_PROGRAM " " + k.args + " src dst 2>err");
        EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << status << read_file("err");
        EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
        struct stat const st = lstat_of("dst");
        EXPECT_EQ(st.st_nlink, 1u);
        if (st.st_ino == old_ino) {
          // Before: the old file alone under its name, the older backup as it was.
          EXPECT_EQ(read_file("dst"), "old");
          EXPECT_EQ(exists(k.backup), k.older != nullptr && std::string(k.older) == k.backup);
        } else {
          EXPECT_EQ(read_file("dst"), "new");
          EXPECT_EQ(read_file(k.backup), "old");
          EXPECT_EQ(lstat_of(k.backup).st_ino, old_ino);
          EXPECT_EQ(lstat_of(k.backup).st_nlink, 1u);
        }
        if (k.older != nullptr && std::string(k.older) != k.backup) {
          EXPECT_EQ(read_file(k.older), "older");
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Replace, Taken, ::testing::ValuesIn(taken),
                         [](auto const &info) { return std::string(info.param.name); });

} // namespace
