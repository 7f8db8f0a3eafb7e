// The program's speed against the best the machine offers for the same work, measured side
// by side in one run: for each piece of work every contestant runs in turn, round after
// round (the order rotating), and each contestant's median is compared with the baseline's.
// Caches are warm: every source is read once before the first round.
//
//   build/bench/ratios [--quick] [--program PATH] [--only TEXT] [DIR...]
//
// DIR defaults to /tmp and, when run as root, a tmpfs mounted for the run. --quick runs
// fewer rounds; --program measures another build of the program; --only runs only the
// pieces of work whose title contains TEXT. Everything made is
// removed at the end.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// What a run has made, so that a failed or interrupted run leaves nothing behind either.
std::string work_dir;
std::string mounted;
std::string program = VANTLE_PROGRAM;
volatile sig_atomic_t interrupted = 0;

int remove_entry(char const *name, struct stat const *, int, struct FTW *) {
  return remove(name);
}

void clean_up() {
  if (!work_dir.empty())
    nftw(work_dir.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
  work_dir.clear();
  if (!mounted.empty() && umount(mounted.c_str()) == 0)
    rmdir(mounted.c_str());
  mounted.clear();
}

[[noreturn]] void die(std::string const &what) {
  fprintf(stderr, "ratios: %s: %s\n", what.c_str(), interrupted ? "interrupted" : strerror(errno));
  clean_up();
  exit(1);
}

void remove_tree(std::string const &root) {
  struct stat st;
  if (lstat(root.c_str(), &st) == 0 && nftw(root.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS))
    die("removing " + root);
}

void make_dir(std::string const &name) {
  if (mkdir(name.c_str(), 0755) != 0)
    die("mkdir " + name);
}

void write_file(std::string const &name, std::string const &data) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      close(fd) != 0)
    die("writing " + name);
}

// SIZE bytes of varied data, written in blocks so that a large file needs no large buffer.
void write_dense(std::string const &name, size_t size) {
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); i++)
    block[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; fd >= 0 && done < size; done += block.size())
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
      die("writing " + name);
  if (fd < 0 || close(fd) != 0)
    die("writing " + name);
}

// Reads NAME once so that every contestant finds it in the page cache.
void warm(std::string const &name) {
  int fd = open(name.c_str(), O_RDONLY);
  static char buf[1 << 20];
  while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

extern "C" char **environ;

// One command: its arguments, where it runs, and the file its standard output goes to.
struct Command {
  std::vector<std::string> argv;
  std::string cwd;
  std::string stdout_to; // empty: /dev/null
};

// Runs C and returns its wall-clock time in seconds; a failing contestant ends the run.
double timed_run(Command const &c) {
  std::vector<char *> argv;
  for (auto const &a : c.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, c.cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO,
                                   c.stdout_to.empty() ? "/dev/null" : c.stdout_to.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  double const start = now();
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    errno = err;
    die("starting " + c.argv[0]);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid)
    die("waiting for " + c.argv[0]);
  double const elapsed = now() - start;
  if (interrupted)
    die(c.argv[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = 0;
    die(c.argv[0] + " failed in " + c.cwd);
  }
  return elapsed;
}

struct Contestant {
  std::string name;
  Command command;
};

// A piece of work: who runs it, how the scene is reset before each run (untimed), and the
// ratios the program should stay within.
struct Work {
  std::string title;
  std::vector<Contestant> contestants; // the first is the program; the rest are baselines
  std::function<void()> reset;
  int rounds;
  char const *target;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t const n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fs_name(std::string const &dir) {
  struct statfs sf;
  if (statfs(dir.c_str(), &sf) != 0)
    return "?";
  struct {
    unsigned long magic;
    char const *name;
  } constexpr known[] = {{0xEF53, "ext4"},      {0x01021994, "tmpfs"}, {0x58465342, "xfs"},
                         {0x9123683E, "btrfs"}, {0x6969, "nfs"},       {0x794C7630, "overlay"},
                         {0x2FC12FC1, "zfs"},   {0xF2F52010, "f2fs"}};
  for (auto const &k : known)
    if (static_cast<unsigned long>(sf.f_type) == k.magic)
      return k.name;
  char hex[32];
  snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(sf.f_type));
  return hex;
}

std::string ms(double seconds) {
  char buf[32];
  snprintf(buf, sizeof buf, seconds < 0.01 ? "%.3f ms" : "%.1f ms", seconds * 1e3);
  return buf;
}

// A process of its own that holds locks on files, as any reader of them may: shared and
// exclusive in turn on each of FILES and exclusive on DIR. Each relock() takes them anew
// on what the names hold then, and returns once they are held.
class locker {
public:
  locker(std::string dir, std::vector<std::string> files)
      : dir_(std::move(dir)), files_(std::move(files)) {
    int ask[2], told[2];
    if (pipe(ask) != 0 || pipe(told) != 0)
      die("pipe");
    pid_ = fork();
    if (pid_ < 0)
      die("fork");
    if (pid_ == 0) {
      close(ask[1]);
      close(told[0]);
      std::vector<int> held;
      char c;
      while (read(ask[0], &c, 1) == 1) {
        for (int fd : held)
          close(fd);
        held.clear();
        for (size_t i = 0; i < files_.size(); i++) {
          int const fd = open(files_[i].c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || flock(fd, i % 2 == 0 ? LOCK_EX : LOCK_SH) != 0)
            _exit(1);
          held.push_back(fd);
        }
        int const fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
          _exit(1);
        held.push_back(fd);
        if (write(told[1], "x", 1) != 1)
          _exit(1);
      }
      _exit(0);
    }
    close(ask[0]);
    close(told[1]);
    ask_ = ask[1];
    told_ = told[0];
  }
  ~locker() {
    close(ask_);
    close(told_);
    waitpid(pid_, nullptr, 0);
  }
  locker(locker const &) = delete;
  locker &operator=(locker const &) = delete;

  void relock() {
    char c;
    if (write(ask_, "x", 1) != 1 || read(told_, &c, 1) != 1)
      die("the locks were not taken");
  }

private:
  std::string dir_;
  std::vector<std::string> files_;
  pid_t pid_ = -1;
  int ask_ = -1, told_ = -1;
};

// Runs every piece of work in ROOT and prints one table row for each.
void bench_in(std::string const &root, bool quick, std::string const &only) {
  std::string const fs = fs_name(root);
  char tmpl[4096];
  snprintf(tmpl, sizeof tmpl, "%s/vantle-ratios-XXXXXX", root.c_str());
  if (mkdtemp(tmpl) == nullptr)
    die("mkdtemp in " + root);
  std::string const w = tmpl;
  work_dir = w;
  std::string const vantle = program, floor = FLOOR_PROGRAM, dynamic_floor = DYNAMIC_FLOOR_PROGRAM;
  int const r = quick ? 3 : 1;

  // Sources.
  make_dir(w + "/s");
  std::vector<std::string> names;
  for (int i = 0; i < 10000; i++) {
    char name[32];
    snprintf(name, sizeof name, "s/f%05d", i);
    names.push_back(name);
    write_file(w + "/" + name, std::string(4096, static_cast<char>('a' + i % 26)));
  }
  write_file(w + "/small", std::string(4096, 'x'));
  int fd = open((w + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string const chunk(64 * 1024, 'd');
  if (fd < 0 || ftruncate(fd, off_t{4} << 30) != 0)
    die("making the sparse file");
  for (off_t at : {off_t{1} << 20, off_t{2} << 30, (off_t{4} << 30) - (1 << 20)})
    if (pwrite(fd, chunk.data(), chunk.size(), at) != static_cast<ssize_t>(chunk.size()))
      die("making the sparse file");
  close(fd);
  write_dense(w + "/d256", size_t{256} << 20);
  write_dense(w + "/d1g", size_t{1} << 30);
  // Identical copies of the small files, as a placement gives them, for -C to leave alone.
  make_dir(w + "/c");
  make_dir(w + "/c/s");
  for (int i = 0; i < 10000; i++) {
    write_file(w + "/c/" + names[i], std::string(4096, static_cast<char>('a' + i % 26)));
    if (chmod((w + "/c/" + names[i]).c_str(), 0644) != 0)
      die("chmod c/" + names[i]);
  }
  for (char const *f : {"small", "sparse", "d256", "d1g"})
    warm(w + "/" + f);
  for (auto const &n : names) {
    warm(w + "/" + n);
    warm(w + "/c/" + n);
  }

  auto unlink_out = [w] { unlink((w + "/out").c_str()); };
  auto fresh_dir = [w] {
    remove_tree(w + "/o");
    make_dir(w + "/o");
  };
  auto no_dir = [w] { remove_tree(w + "/o"); };
  // Each round's manifest is made anew, as a build's first run makes it.
  auto fresh_dir_and_manifest = [w] {
    remove_tree(w + "/o");
    make_dir(w + "/o");
    unlink((w + "/bench.mtree").c_str());
  };
  // A comparison that found a difference would have placed the file anew.
  struct stat const compared = [&] {
    struct stat st;
    if (stat((w + "/c/" + names[0]).c_str(), &st) != 0)
      die("stat c/" + names[0]);
    return st;
  }();
  auto still_compared = [w, compared, first = names[0]] {
    struct stat st;
    if (stat((w + "/c/" + first).c_str(), &st) != 0 || st.st_ino != compared.st_ino ||
        st.st_ctim.tv_sec != compared.st_ctim.tv_sec ||
        st.st_ctim.tv_nsec != compared.st_ctim.tv_nsec) {
      errno = 0;
      die("-C wrote an identical file again");
    }
  };
  // Durable work starts on a file system with nothing else left to write, so that no
  // contestant's sync pays for the removals of the reset.
  auto fresh_synced_dir = [w] {
    remove_tree(w + "/o");
    make_dir(w + "/o");
    int const dir_fd = open(w.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || syncfs(dir_fd) != 0)
      die("syncing " + w);
    close(dir_fd);
  };
  auto many = [&](std::vector<std::string> head, std::string const &prefix, size_t count = 10000) {
    for (size_t i = 0; i < count && i < names.size(); i++)
      head.push_back(prefix + names[i]);
    return head;
  };
  // The same run without --sync, then one sync of the file system (sync -f), in one shell.
  auto then_sync = [&](std::vector<std::string> run) {
    std::vector<std::string> line = {"sh", "-c", "\"$0\" \"$@\" && exec sync -f o"};
    line.insert(line.end(), run.begin(), run.end());
    return line;
  };
  std::vector<std::string> dirs;
  for (int i = 0; i < 10000; i++)
    dirs.push_back("o/d" + std::to_string(i));
  auto with_dirs = [&](std::vector<std::string> head) {
    head.insert(head.end(), dirs.begin(), dirs.end());
    return head;
  };

  // Backups: 2,000 replacements into a directory of 44,000 entries, and 100,000
  // replacements into a directory of their own; each against the same replacements made
  // without backups. The backups are removed before each run.
  make_dir(w + "/b");
  for (int i = 0; i < 42000; i++) {
    char name[32];
    snprintf(name, sizeof name, "/b/e%05d", i);
    write_file(w + name, "");
  }
  std::vector<std::string> crowded;
  for (int i = 0; i < 2000; i++) {
    write_file(w + "/b/" + names[i].substr(2), "old");
    crowded.push_back(names[i]);
  }
  auto no_crowded_backups = [w] {
    for (int i = 0; i < 2000; i++) {
      char name[32];
      snprintf(name, sizeof name, "/b/f%05d~", i);
      unlink((w + name).c_str());
    }
  };
  auto into_crowded = [&](std::vector<std::string> head) {
    head.insert(head.end(), crowded.begin(), crowded.end());
    return head;
  };
  // 500 backed-up replacements into a directory whose every file and the directory itself
  // another process holds locks on, against the same run into a directory nobody locks.
  constexpr int locked_files = 500;
  std::vector<std::string> locked_sources, locked_names;
  for (char const *d : {"/lk", "/ul"}) {
    make_dir(w + d);
    for (int i = 0; i < locked_files; i++)
      write_file(w + d + "/" + names[i].substr(2), "old");
  }
  for (int i = 0; i < locked_files; i++) {
    locked_sources.push_back(names[i]);
    locked_names.push_back(w + "/lk/" + names[i].substr(2));
  }
  auto lock_holder = std::make_shared<locker>(w + "/lk", locked_names);
  auto relock = [w, lock_holder] {
    for (char const *d : {"/lk", "/ul"})
      for (int i = 0; i < locked_files; i++) {
        char name[32];
        snprintf(name, sizeof name, "%s/f%05d~", d, i);
        unlink((w + name).c_str());
      }
    lock_holder->relock();
  };
  auto with_locked = [&](std::vector<std::string> head) {
    head.insert(head.end(), locked_sources.begin(), locked_sources.end());
    return head;
  };
  // Short operands, run from the source directory, keep 100,000 of them within the
  // argument limit.
  constexpr int many_backups = 100000;
  make_dir(w + "/m");
  make_dir(w + "/m/s");
  make_dir(w + "/m/t");
  std::vector<std::string> numbers;
  for (int i = 0; i < many_backups; i++) {
    numbers.push_back(std::to_string(i));
    write_file(w + "/m/s/" + numbers.back(), "small file " + numbers.back());
    write_file(w + "/m/t/" + numbers.back(), "old");
  }
  for (auto const &n : numbers)
    warm(w + "/m/s/" + n);
  auto no_many_backups = [w, &numbers] {
    for (auto const &n : numbers)
      unlink((w + "/m/t/" + n + "~").c_str());
  };
  auto with_numbers = [&](std::vector<std::string> head) {
    head.insert(head.end(), numbers.begin(), numbers.end());
    return head;
  };
  // Directories that are there already, with the mode asked for.
  std::vector<std::string> existing;
  make_dir(w + "/e");
  for (int i = 0; i < 10000; i++) {
    existing.push_back("e/d" + std::to_string(i));
    make_dir(w + "/" + existing.back());
  }
  auto with_existing = [&](std::vector<std::string> head) {
    head.insert(head.end(), existing.begin(), existing.end());
    return head;
  };
  auto nothing = [] {};
  // Replacements: the same files placed over the copies an untimed first run left.
  make_dir(w + "/r");
  // Growth: the 100,000 small sources of the backup rows, placed as new files each round.
  auto fresh_growth = [w] {
    remove_tree(w + "/m/g");
    make_dir(w + "/m/g");
  };
  make_dir(w + "/m/g");

  std::vector<Work> work = {
      {"sparse 4 GiB, 3 x 64 KiB of data",
       {{"vantle", {{vantle, "-m", "644", "sparse", "out"}, w, ""}},
        {"cp --sparse=always", {{"cp", "--sparse=always", "sparse", "out"}, w, ""}}},
       unlink_out,
       21 / r,
       "<= 1.3x cp"},
      {"one 4 KiB file per process",
       {{"vantle", {{vantle, "-m", "644", "-t", "o", "small"}, w, ""}},
        {"floor", {{floor, "o", "small"}, w, ""}},
        {"dynamic floor", {{dynamic_floor, "o", "small"}, w, ""}}},
       fresh_dir,
       201 / r,
       "<= 1.1x dynamic floor"},
      {"10,000 small files in one -t run",
       {{"vantle", {many({vantle, "-m", "644", "-t", "o"}, ""), w, ""}},
        {"floor", {many({floor, "o"}, ""), w, ""}},
        {"cp", {many({"cp", "-t", "o"}, ""), w, ""}}},
       fresh_dir,
       21 / r,
       "<= 1.1x floor, < 1x cp"},
      {"10,000 small files in one -t run, --manifest",
       {{"vantle --manifest",
         {many({vantle, "--manifest=" + w + "/bench.mtree", "-m", "644", "-t", "o"}, ""), w, ""}},
        {"vantle", {many({vantle, "-m", "644", "-t", "o"}, ""), w, ""}}},
       fresh_dir_and_manifest,
       21 / r,
       "<= 1.1x vantle"},
      {"10,000 replacements in one -t run",
       {{"vantle", {many({vantle, "-m", "644", "-t", "r"}, ""), w, ""}},
        {"atomic floor", {many({floor, "-r", "r"}, ""), w, ""}},
        {"cp (in place)", {many({"cp", "-t", "r"}, ""), w, ""}}},
       nothing,
       21 / r,
       "<= 1.1x atomic floor"},
      {"1,000 small files in one -t run",
       {{"vantle", {many({vantle, "-m", "644", "-t", "o"}, "", 1000), w, ""}},
        {"floor", {many({floor, "o"}, "", 1000), w, ""}},
        {"cp", {many({"cp", "-t", "o"}, "", 1000), w, ""}}},
       fresh_dir,
       21 / r,
       "<= 1.1x floor, < 1x cp"},
      {"100,000 small files in one -t run",
       {{"vantle", {with_numbers({vantle, "-m", "644", "-t", "../g"}), w + "/m/s", ""}},
        {"floor", {with_numbers({floor, "../g"}), w + "/m/s", ""}},
        {"cp", {with_numbers({"cp", "-t", "../g"}), w + "/m/s", ""}}},
       fresh_growth,
       7 / r,
       "<= 1.1x floor, < 1x cp"},
      {"-C over 10,000 identical files",
       {{"vantle", {many({vantle, "-C", "-m", "644", "-t", "c/s"}, ""), w, ""}},
        {"compare floor", {many({floor, "-c", "c/s"}, ""), w, ""}},
        {"dynamic compare floor", {many({dynamic_floor, "-c", "c/s"}, ""), w, ""}}},
       still_compared,
       21 / r,
       "<= 1.05x compare floor"},
      {"1,000 files of 4 KiB in one -t run, --sync",
       {{"vantle --sync", {many({vantle, "--sync", "-m", "644", "-t", "o"}, "", 1000), w, ""}},
        {"vantle && sync", {then_sync(many({vantle, "-m", "644", "-t", "o"}, "", 1000)), w, ""}},
        {"floor -f", {many({floor, "-f", "o"}, "", 1000), w, ""}}},
       fresh_synced_dir,
       21 / r,
       "<= 2x vantle && sync"},
      {"256 MiB dense",
       {{"vantle", {{vantle, "-m", "644", "d256", "out"}, w, ""}},
        {"cp", {{"cp", "d256", "out"}, w, ""}},
        {"cat", {{"cat", "d256"}, w, w + "/out"}}},
       unlink_out,
       11 / r,
       "<= 1.05x the best"},
      {"1 GiB dense",
       {{"vantle", {{vantle, "-m", "644", "d1g", "out"}, w, ""}},
        {"cp", {{"cp", "d1g", "out"}, w, ""}},
        {"cat", {{"cat", "d1g"}, w, w + "/out"}}},
       unlink_out,
       7 / r,
       "<= 1.05x the best"},
      {"-d of 10,000 directories",
       {{"vantle", {with_dirs({vantle, "-d"}), w, ""}},
        {"mkdir -p", {with_dirs({"mkdir", "-p"}), w, ""}},
        {"dynamic floor", {with_dirs({dynamic_floor, "-d"}), w, ""}}},
       no_dir,
       21 / r,
       "<= 0.8x mkdir -p"},
      {"-d of 10,000 existing directories",
       {{"vantle", {with_existing({vantle, "-d"}), w, ""}},
        {"dynamic floor", {with_existing({dynamic_floor, "-d"}), w, ""}},
        {"floor", {with_existing({floor, "-d"}), w, ""}},
        {"mkdir -p", {with_existing({"mkdir", "-p"}), w, ""}}},
       nothing,
       21 / r,
       "<= 1.2x dynamic floor"},
      {"2,000 -b replacements among 44,000 entries",
       {{"vantle -b", {into_crowded({vantle, "-b", "-m", "644", "-t", "b"}), w, ""}},
        {"plain run", {into_crowded({vantle, "-m", "644", "-t", "b"}), w, ""}}},
       no_crowded_backups,
       21 / r,
       "<= 1.5x plain run"},
      {"500 -b replacements, every destination locked by another process",
       {{"vantle -b", {with_locked({vantle, "-b", "-m", "644", "-t", "lk"}), w, ""}},
        {"unlocked", {with_locked({vantle, "-b", "-m", "644", "-t", "ul"}), w, ""}}},
       relock,
       21 / r,
       "<= 1.1x unlocked"},
      {"100,000 -b replacements in one run",
       {{"vantle -b", {with_numbers({vantle, "-b", "-m", "644", "-t", "../t"}), w + "/m/s", ""}},
        {"plain run", {with_numbers({vantle, "-m", "644", "-t", "../t"}), w + "/m/s", ""}}},
       no_many_backups,
       7 / r,
       "<= 2x plain run"},
  };

  // A sync on tmpfs writes nothing anywhere: the durable row means nothing there.
  if (fs == "tmpfs")
    std::erase_if(work, [](Work const &job) { return job.title.ends_with("--sync"); });

  for (auto &job : work) {
    if (job.title.find(only) == std::string::npos)
      continue;
    size_t const n = job.contestants.size();
    std::vector<std::vector<double>> times(n);
    // One untimed run each, so that no contestant pays for first use.
    for (auto const &c : job.contestants) {
      job.reset();
      timed_run(c.command);
    }
    for (int round = 0; round < job.rounds; round++)
      for (size_t k = 0; k < n; k++) {
        size_t const who = (k + round) % n;
        job.reset();
        times[who].push_back(timed_run(job.contestants[who].command));
      }
    job.reset();
    std::vector<double> med;
    for (auto const &t : times)
      med.push_back(median(t));
    // The ratio against each baseline, the best (fastest) one first.
    std::vector<size_t> order;
    for (size_t k = 1; k < n; k++)
      order.push_back(k);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return med[a] < med[b]; });
    std::string others, ratios;
    for (size_t k : order) {
      char ratio[64];
      snprintf(ratio, sizeof ratio, "%s%.2fx %s", ratios.empty() ? "" : ", ", med[0] / med[k],
               job.contestants[k].name.c_str());
      ratios += ratio;
      others += (others.empty() ? "" : ", ") + job.contestants[k].name + " " + ms(med[k]);
    }
    printf("| %s | %s | %s | %s | %s | %s |\n", job.title.c_str(), fs.c_str(), ms(med[0]).c_str(),
           others.c_str(), ratios.c_str(), job.target);
    fflush(stdout);
  }
  remove_tree(w);
  work_dir.clear();
}

} // namespace

int main(int argc, char **argv) {
  bool quick = false;
  std::string only;
  std::vector<std::string> dirs;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (strcmp(argv[i], "--program") == 0 && i + 1 < argc)
      program = argv[++i];
    else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
      only = argv[++i];
    else
      dirs.push_back(argv[i]);
  }
  // Every contestant runs in the same locale; the program's is the one its users have most.
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");

  struct sigaction sa = {};
  sa.sa_handler = [](int) { interrupted = 1; };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (dirs.empty()) {
    dirs.push_back("/tmp");
    char tmpl[] = "/tmp/vantle-ratios-tmpfs-XXXXXX";
    if (geteuid() == 0 && mkdtemp(tmpl) != nullptr) {
      if (mount("tmpfs", tmpl, "tmpfs", 0, "size=6g") == 0) {
        mounted = tmpl;
        dirs.push_back(mounted);
      } else {
        rmdir(tmpl);
      }
    }
  }

  utsname u;
  uname(&u);
  printf("%ld cores, kernel %s %s; medians of interleaved runs, warm cache%s\n\n",
         sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, quick ? " (quick)" : "");
  printf("| work | file system | vantle | baselines | vantle / baseline, best first | target |\n");
  printf("|---|---|---|---|---|---|\n");
  fflush(stdout);
  for (auto const &d : dirs)
    bench_in(d, quick, only);

  if (!mounted.empty()) {
    if (umount(mounted.c_str()) != 0)
      die("umount " + mounted);
    rmdir(mounted.c_str());
    mounted.clear();
  }
  return 0;
}
