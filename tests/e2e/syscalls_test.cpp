// What a placement asks of the kernel: how many calls a plain placement makes per file, and
// that every one of them may fail without leaving a broken destination or an unreported
// failure behind.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <tuple>
#include <utility>

namespace {

// The leak checker of a sanitized build cannot run under a tracer.
constexpr char TRACE[] = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq ";

// The system calls in the strace output file NAME, by name, made after the program set its
// umask (before that the C library and the loader start the process). With FROM_START, all
// of them.
// Only the calls of the first process count, as a fault is injected by a count of each
// process's own calls.
std::map<std::string, int> calls_after_start(std::string const &name, bool from_start = false) {
  std::map<std::string, int> counts;
  std::ifstream in(name);
  std::string line, first_pid;
  bool started = from_start;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string pid, call;
    words >> pid;
    if (first_pid.empty())
      first_pid = pid;
    if (pid != first_pid)
      continue;
    std::getline(words >> std::ws, call, '(');
    if (call.empty() || call.find(' ') != std::string::npos)
      continue;
    if (started)
      counts[call]++;
    if (call == "umask")
      started = true;
  }
  return counts;
}

// The data copy's own calls (and the allocation of its buffer), counted apart.
bool in_data_copy(std::string const &call) {
  for (char const *c :
       {"read", "write", "fadvise64", "lseek", "ftruncate", "brk", "mmap", "munmap"})
    if (call == c)
      return true;
  return false;
}

using Syscalls = E2E;

// The entry lines of a manifest.
int entry_count(std::string const &text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
}

// What one more file costs in a plain placement: the difference between a run placing one
// file and a run placing MORE + 1, spread over the files; INSIDE counts the data copy.
struct PerFile {
  int outside = 0, inside = 0;
  std::string breakdown;
};

PerFile per_file_calls(std::map<std::string, int> one, std::map<std::string, int> const &all) {
  PerFile r;
  for (auto const &[call, n] : all) {
    int const extra = n - one[call];
    (in_data_copy(call) ? r.inside : r.outside) += extra;
    r.breakdown += call + " " + std::to_string(extra) + "; ";
  }
  return r;
}

TEST_F(Syscalls, plain_placement_makes_nine_calls_per_new_file_and_twelve_per_replaced_one) {
  NEEDS_TRACING("count the calls");
  if (sanitized)
    GTEST_SKIP() << "a sanitized build's allocator maps memory for each buffer";
  constexpr int more = 5;
  std::string sources;
  for (int i = 0; i <= more; i++) {
    write_file("s" + std::to_string(i), "small file " + std::to_string(i));
    sources += " s" + std::to_string(i);
  }
  make_dir("one");
  make_dir("all");
  for (char const *round : {"new", "old"}) {
    ASSERT_EQ(shell(std::string(TRACE) + "-o one-" + round +
                    ".trace " VANTLE_PROGRAM " -m 644 -t one s0"),
              0);
    ASSERT_EQ(shell(std::string(TRACE) + "-o all-" + round +
                    ".trace " VANTLE_PROGRAM " -m 644 -t all" + sources),
              0);
  }
  EXPECT_EQ(read_file("all/s" + std::to_string(more)), "small file " + std::to_string(more));
  EXPECT_EQ(lstat_of("all/s" + std::to_string(more)).st_mode & 07777, 0644u);

  // Once for the run's second file in a directory, the directory is asked whether its new
  // files can inherit an access list: its status, the user's ID, and an open, one question
  // and a close of the directory. A directory of the user's own without a default list
  // spares each later file that question.
  constexpr int directory_question = 5;
  // A new file after the first: openat and fstat of the source, openat (with no name) and
  // fstat of the new file, two closes, and the link that names it; it is made with its
  // mode. After a destination found absent the next are not looked at first: a name found
  // taken by the link gets its checks then, before anything is replaced.
  PerFile made = per_file_calls(calls_after_start(path("one-new.trace"), true),
                                calls_after_start(path("all-new.trace"), true));
  EXPECT_LE(made.outside, 7 * more + directory_question) << made.breakdown;
  // The data copy of a small dense file: one read, which a regular file answers short at
  // its end, and one write.
  EXPECT_LE(made.inside, 2 * more) << made.breakdown;
  // A run's first file has its destination looked at before the copy: the target
  // directory, the source, the destination and the new file are asked for their status.
  std::map<std::string, int> first = calls_after_start(path("one-new.trace"));
  EXPECT_EQ(first["newfstatat"] + first["lstat"], 4);

  // A replaced file: the calls of a new one, a look at the destination (for the checks
  // that may refuse it: the same file, a directory, a file this run made), then a hidden
  // name for the new file, the write-out of its data that a power cut after the rename
  // must find, and the rename that puts it in place. It is written unnamed, with its mode
  // (so no fchmod from 0600), and gets that hidden name only just before the rename, so a
  // kill before that last step leaves nothing.
  PerFile replaced = per_file_calls(calls_after_start(path("one-old.trace"), true),
                                    calls_after_start(path("all-old.trace"), true));
  EXPECT_LE(replaced.outside, 10 * more + directory_question) << replaced.breakdown;
  EXPECT_LE(replaced.inside, 2 * more) << replaced.breakdown;
}

// What a manifest costs a one-file run, as make runs the program once per file: the one
// open, write and close of the manifest, a look at what the open found (a regular file of
// one name, which nobody else can have put there), and one look at the placed file through
// the descriptor it already has open, which the entry describes. An absolute destination, as
// a DESTDIR gives, needs no working directory. (An owner or group named with -o or -g is
// looked up for its ID, as a run that applies it does.)
TEST_F(Syscalls, a_manifest_adds_one_open_write_and_close_and_two_looks_to_a_one_file_run) {
  NEEDS_TRACING("count the calls");
  if (sanitized)
    GTEST_SKIP() << "a sanitized build's allocator maps memory for each buffer";
  write_file("src", "small file");
  make_dir("stage");
  write_file("m", "#mtree\n");
  std::string const dst = path("stage/dst");
  std::string const manifest = " --manifest=" + path("m") + " --manifest-root=" + path("stage");
  for (char const *round : {"plain", "recorded"}) {
    bool const recorded = round[0] == 'r';
    ASSERT_EQ(shell("rm -f " + dst + " && " + TRACE + "-o " + round + ".trace " VANTLE_PROGRAM +
                    (recorded ? manifest : std::string()) + " --unprivileged -m 4755 src " + dst),
              0);
  }
  std::map<std::string, int> plain = calls_after_start(path("plain.trace"));
  std::map<std::string, int> const recorded = calls_after_start(path("recorded.trace"));
  std::map<std::string, int> added;
  for (auto const &[call, n] : recorded)
    if (n != plain[call])
      added[call] = n - plain[call];
  std::map<std::string, int> const expected = {
      {"openat", 1}, {"write", 1}, {"close", 1}, {"newfstatat", 2}};
  EXPECT_EQ(added, expected);
  EXPECT_EQ(entry_count(read_file("m")), 1);
}

// The C library's own text for ERRNUM in LOCALE, which the program appends to its message.
std::string system_text(char const *locale, int errnum) {
  std::string const saved = setlocale(LC_ALL, nullptr);
  if (setlocale(LC_ALL, locale) == nullptr)
    return "";
  std::string const text = strerror(errnum);
  setlocale(LC_ALL, saved.c_str());
  return text;
}

// A language the messages are checked in: its quotation marks and the two messages.
struct Language {
  char const *locale;
  char const *open, *close;
  char const *create; // "cannot create regular file %s", split at the name
  char const *create_end;
  char const *remove, *remove_end; // "cannot remove %s"
  char const *backup, *backup_end; // "cannot backup %s"
  bool translated;
};

constexpr Language languages[] = {
    {"C", "'", "'", "cannot create regular file ", "", "cannot remove ", "", "cannot backup ", "",
     false},
    {"C.UTF-8", "\u2018", "\u2019", "cannot create regular file ", "", "cannot remove ", "",
     "cannot backup ", "", false},
    {"de_DE.UTF-8", "\u201e", "\u201c", "regul\u00e4re Datei ", " kann nicht angelegt werden", "",
     " kann nicht entfernt werden", "", " kann nicht gesichert werden", true},
};

TEST_F(Syscalls, a_hidden_file_that_cannot_be_removed_after_a_failure_is_reported_by_name) {
  NEEDS_FAULT_INJECTION("fail the removal of a hidden file");
  if (sanitized)
    GTEST_SKIP() << "the sanitizer's run-time makes system calls of its own";
  struct {
    char const *what;
    char const *setup;
    char const *args;
    char const *dst; // as named in the messages
    char const *dir; // where the hidden file stays, as named in the messages ("" for here)
    bool backup;     // the failed rename is the backup's, after the new file took the name
  } const cases[] = {
      {"the new file of a replacement", "printf old > dst; printf new > src", "-m 644 src dst",
       "dst", "", false},
      {"the new file, back from the name, when its simple backup fails",
       "mkdir d; printf old > d/dst; printf older > d/dst~; printf new > src", "-b src d/dst",
       "d/dst", "d/", true},
  };
  // Found by the name the messages start with.
  make_symlink(VANTLE_BUILDTREE_PROGRAM, "vantle");
  std::string missing;
  for (Language const &l : languages) {
    std::string const eio = system_text(l.locale, EIO);
    std::string const eacces = system_text(l.locale, EACCES);
    if (eio.empty() || (l.translated && !VANTLE_CATALOGUES)) {
      missing += std::string(" ") + l.locale;
      continue;
    }
    for (auto const &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + l.locale);
      ASSERT_EQ(shell("rm -rf run && mkdir run && cd run && { " + std::string(c.setup) + "; }"), 0);
      // The rename that would place the new file fails, then so does the removal after it.
      int const status =
          shell("cd run && PATH=" + dir() + ":/usr/bin:/bin LC_ALL=" + l.locale + " " + TRACE +
                "-o /dev/null -e trace=renameat,unlinkat -e inject=renameat:error=EIO:when=1 "
                "-e inject=unlinkat:error=EACCES:when=1 vantle " +
                c.args + " 2>err");
      EXPECT_EQ(status, 1);
      std::vector<std::string> const left = hidden_entries(std::string("run/") + c.dir);
      ASSERT_EQ(left.size(), 1u) << read_file("run/err");
      std::string const hidden = std::string(c.dir) + left[0];
      std::string const failed =
          c.backup ? l.backup + std::string(l.open) + c.dst + l.close + l.backup_end
                   : l.create + std::string(l.open) + c.dst + l.close + l.create_end;
      EXPECT_EQ(read_file("run/err"), prefix + failed + ": " + eio + "\n" + prefix + l.remove +
                                          l.open + hidden + l.close + l.remove_end + ": " + eacces +
                                          "\n");
      // What stays is the new file alone: the old one is back under its name.
      EXPECT_EQ(read_file("run/" + hidden), "new");
      EXPECT_EQ(lstat_of("run/" + hidden).st_nlink, 1u);
      EXPECT_EQ(read_file(std::string("run/") + c.dst), "old");
      if (c.backup) {
        EXPECT_EQ(read_file("run/d/dst~"), "older");
      }
    }
  }
  if (!missing.empty())
    GTEST_SKIP() << "not checked in" << missing << ": the locale or the catalogues are missing";
}

TEST_F(Syscalls, compare_reads_each_identical_file_once) {
  NEEDS_TRACING("count the reads");
  if (sanitized)
    GTEST_SKIP() << "a sanitized build's run-time reads files of its own";
  // Sizes around the end of a page, and one of many pages.
  constexpr size_t small[] = {0, 1, 4095, 4096, 65536};
  constexpr size_t large = 1 << 20;
  make_dir("d");
  std::string sources;
  for (size_t i = 0; i <= std::size(small); i++) {
    std::string const name = "s" + std::to_string(i);
    std::string const content(i < std::size(small) ? small[i] : large, 'x');
    write_file(name, content);
    write_file("d/" + name, content, 0644);
    if (i < std::size(small))
      sources += " " + name;
  }
  ASSERT_EQ(
      shell(std::string(TRACE) + "-o small.trace " VANTLE_PROGRAM " -C -m 644 -t d" + sources), 0);
  ASSERT_EQ(shell(std::string(TRACE) + "-o large.trace " VANTLE_PROGRAM " -C -m 644 -t d s" +
                  std::to_string(std::size(small))),
            0);
  // Both sizes are known from fstat: one read of each file brings the whole content and
  // shows its end, as a regular file answers short there. The reads are made at offsets,
  // which leaves the source's own offset at the start for a copy that may follow.
  std::map<std::string, int> calls = calls_after_start(path("small.trace"));
  EXPECT_EQ(calls["pread64"], 2 * static_cast<int>(std::size(small)));
  EXPECT_EQ(calls["read"], 0);
  // Nothing was written again.
  EXPECT_EQ(calls["linkat"] + calls["rename"] + calls["renameat2"], 0);
  // A file larger than one buffer is read in large blocks.
  calls = calls_after_start(path("large.trace"));
  EXPECT_GT(calls["pread64"], 0);
  EXPECT_LE(calls["pread64"], 2 * (1 + static_cast<int>(large / 65536)));
}

// What --sync costs in syncs: a file alone, a data sync of its own and one of its
// directory; the files of a run together, one sync of their file system before they are
// named and one after, and none of each file; nothing at all without --sync.
TEST_F(Syscalls, durable_run_syncs_a_file_alone_or_a_run_s_files_together) {
  NEEDS_TRACING("count the syncs");
  std::string sources;
  for (int i = 0; i < 6; i++) {
    write_file("s" + std::to_string(i), "small file " + std::to_string(i));
    sources += " s" + std::to_string(i);
  }
  struct Case {
    char const *what, *dir, *args;
    bool all_sources; // the six sources follow ARGS
    int fdatasync, fsync, syncfs;
  } const cases[] = {
      {"one file", "one", "--sync s0 one/s0", false, 1, 1, 0},
      {"one file into a directory", "one", "--sync -t one s1", false, 1, 1, 0},
      {"six files", "six", "--sync -t six", true, 0, 0, 2},
      {"six files replaced with backups", "six", "--sync -b -t six", true, 0, 0, 2},
      {"six files without --sync", "plain", "-t plain", true, 0, 0, 0},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    if (!exists(c.dir))
      make_dir(c.dir);
    std::string const args = std::string(c.args) + (c.all_sources ? sources : "");
    ASSERT_EQ(shell(std::string(TRACE) + "-o sync.trace " VANTLE_PROGRAM " " + args), 0);
    std::map<std::string, int> calls = calls_after_start(path("sync.trace"));
    EXPECT_EQ(calls["fdatasync"], c.fdatasync);
    EXPECT_EQ(calls["fsync"], c.fsync);
    EXPECT_EQ(calls["syncfs"], c.syncfs);
  }
  EXPECT_EQ(read_file("six/s5"), "small file 5");
  EXPECT_EQ(read_file("six/s5~"), "small file 5");
}

struct SweepCase {
  char const *name;
  char const *setup;                // shell commands that make the files of the run
  std::vector<std::string> args;    // the run
  std::vector<std::string> guarded; // files whose old content and inode a failure keeps
  // With several operands, one may succeed while another fails: each guarded file is then
  // either the old one or whole new content from NEW_CONTENT.
  std::vector<std::string> new_content = {};
  std::vector<std::string> absent = {}; // files a failure leaves absent, as they were
  // Files of several operands that a failure leaves absent or holding their whole content.
  std::vector<std::pair<std::string, std::string>> whole_or_absent = {};
};

// Names the case in test listings and failure reports.
void PrintTo(SweepCase const &c, std::ostream *os) {
  *os << c.name;
}

SweepCase const sweeps[] = {
    {"plain", "printf old > dst; printf new > src", {"-m", "644", "src", "dst"}, {"dst"}},
    {"simple_backup",
     "printf old > dst; printf older > dst~; printf new > src",
     {"-b", "src", "dst"},
     {"dst"}},
    {"numbered_backups",
     "printf old > dst; printf one > dst.~1~; printf new > src",
     {"--backup=numbered", "src", "dst"},
     {"dst", "dst.~1~"}},
    {"compare", "printf old > dst; printf new > src", {"-C", "-m", "644", "src", "dst"}, {"dst"}},
    {"preserve_times",
     "printf old > dst; printf new > src",
     {"-p", "-m", "4755", "src", "dst"},
     {"dst"}},
    {"strip",
     "printf old > dst; printf new > src",
     {"-s", "--strip-program=/bin/true", "src", "dst"},
     {"dst"}},
    {"strip_with_backup",
     "printf old > dst; printf new > src",
     {"-b", "-s", "--strip-program=/bin/true", "src", "dst"},
     {"dst"}},
    {"directories", "true", {"-d", "-m", "700", "a/b/c"}, {}},
    {"new_file", "printf new > src", {"-m", "644", "src", "dst"}, {}, {}, {"dst"}},
    {"leading_directories",
     "mkdir x; printf new > src",
     {"-D", "src", "x/y/dst"},
     {},
     {},
     {"x/y/dst"}},
    {"new_files",
     "mkdir d; printf 1 > s1; printf 2 > s2; printf 3 > s3",
     {"-t", "d", "s1", "s2", "s3"},
     {},
     {},
     {},
     {{"d/s1", "1"}, {"d/s2", "2"}, {"d/s3", "3"}}},
    {"target_directory",
     "mkdir d; printf old1 > d/s1; printf old2 > d/s2; printf 1 > s1; printf 2 > s2",
     {"-t", "d", "s1", "s2"},
     {"d/s1", "d/s2"},
     {"1", "2"}},
    // A failed sync of the directory comes after the new file took its name.
    {"durable",
     "printf old > dst; printf older > dst~; printf new > src",
     {"--sync", "-b", "src", "dst"},
     {"dst"},
     {"new"}},
    {"durable_target_directory",
     "mkdir d; printf old1 > d/s1; printf 1 > s1; printf 2 > s2",
     {"--sync", "-t", "d", "s1", "s2"},
     {"d/s1"},
     {"1"},
     {},
     {{"d/s2", "2"}}},
};

// Each case runs in the C locale and in the translated ones, where loading the locale for
// the first report of a run must not change the error it reports.
using SweepRun = std::tuple<SweepCase, char const *>;

class FaultSweep : public E2E, public ::testing::WithParamInterface<SweepRun> {
protected:
  std::string command(std::string const &dir, std::string const &strace_args) {
    std::string line = "cd " + dir + " && LC_ALL=" + std::get<1>(GetParam()) + " " + TRACE +
                       strace_args + " " VANTLE_PROGRAM;
    for (auto const &a : std::get<0>(GetParam()).args)
      line += " '" + a + "'";
    return line + " >out 2>err";
  }
};

// Calls whose failure the program cannot see or answer: the end of the process; a change
// of the heap's end, which the kernel answers with the old end, never with -1 (the C
// library would take an injected -1 for success); and the C library's own locks, which
// cannot fail with an I/O error and abort the process when told they did.
bool unanswerable(std::string const &call) {
  return call == "exit_group" || call == "exit" || call == "brk" || call == "futex";
}

// Calls that have no error to give, whatever an injection makes them return: the process's
// own IDs. A failure they cause is reported, but not with their errno.
bool cannot_fail(std::string const &call) {
  return call == "getuid" || call == "geteuid" || call == "getgid" || call == "getegid";
}

// A report of what the strip program's exit told, which knows no system error of its own.
bool reports_a_child(std::string const &line) {
  return line.ends_with("strip process terminated abnormally");
}

// The names that the diagnostics ERR report as left behind ("cannot remove 'NAME': ..."),
// in whichever quotation marks the locale gives them.
std::vector<std::string> reported_left(std::string const &err) {
  std::vector<std::string> left;
  std::string const mark = "cannot remove ";
  for (size_t at = 0; (at = err.find(mark, at)) != std::string::npos;) {
    at += mark.size();
    size_t const end = err.find(": ", at);
    if (end == std::string::npos)
      break;
    std::string name = err.substr(at, end - at);
    for (std::string const q : {"'", "\u2018", "\u2019"}) {
      if (name.compare(0, q.size(), q) == 0)
        name.erase(0, q.size());
      if (name.size() >= q.size() && name.compare(name.size() - q.size(), q.size(), q) == 0)
        name.erase(name.size() - q.size());
    }
    left.push_back(name);
  }
  return left;
}

// The occurrences (from 1, counted after the umask) of close() on descriptor FD in the
// strace output file NAME.
std::vector<int> closes_of(std::string const &name, int fd) {
  std::vector<int> found;
  std::ifstream in(name);
  std::string line, first_pid;
  bool started = false;
  int n = 0;
  std::string const wanted = "close(" + std::to_string(fd) + ")";
  while (std::getline(in, line)) {
    std::string const pid = line.substr(0, line.find(' '));
    if (first_pid.empty())
      first_pid = pid;
    if (pid != first_pid)
      continue;
    if (line.find(" umask(") != std::string::npos)
      started = true;
    else if (started && line.find(" close(") != std::string::npos) {
      n++;
      if (line.find(" " + wanted) != std::string::npos)
        found.push_back(n);
    }
  }
  return found;
}

// Whether every line of the diagnostics ERR ends with TAIL.
bool ends_every_report(std::string const &err, std::string const &tail) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line))
    if (!line.ends_with(tail) && !reports_a_child(line))
      return false;
  return true;
}

TEST_P(FaultSweep, any_failing_call_is_reported_and_keeps_the_old_destination) {
  NEEDS_FAULT_INJECTION("fail each call in turn");
  SweepCase const &c = std::get<0>(GetParam());
  char const *const locale = std::get<1>(GetParam());
  if (sanitized)
    GTEST_SKIP() << "the sanitizer's run-time makes system calls of its own";
  if (!have_locale(locale))
    GTEST_SKIP() << "the " << locale << " locale is not installed";

  make_dir("probe");
  ASSERT_EQ(shell("cd probe && { " + std::string(c.setup) + "; }"), 0);
  ASSERT_EQ(shell(command("probe", "-o ../probe.trace")), 0) << read_file("probe/err");
  std::map<std::string, int> const before_start = [&] {
    std::map<std::string, int> all = calls_after_start(path("probe.trace"), true);
    for (auto const &[call, n] : calls_after_start(path("probe.trace")))
      all[call] -= n;
    return all;
  }();
  std::map<std::string, int> const calls = calls_after_start(path("probe.trace"));
  ASSERT_FALSE(calls.empty());

  // The standard streams are closed at exit, once the placement is over: a failure there
  // fails the run but undoes nothing, and a failure to close standard error cannot be told.
  std::vector<int> stream_closes;
  for (int fd : {0, 1})
    for (int n : closes_of(path("probe.trace"), fd))
      stream_closes.push_back(n);
  std::vector<int> const stderr_closes = closes_of(path("probe.trace"), 2);

  int run_no = 0;
  for (auto const &[call, count] : calls) {
    if (unanswerable(call))
      continue;
    int const skip = before_start.count(call) ? before_start.at(call) : 0;
    // An error any call may give, and one that a full disk gives.
    for (int n = 1; n <= count; n++)
      for (auto const &[errname, errnum] : {std::pair{"EIO", EIO}, std::pair{"ENOSPC", ENOSPC}}) {
        std::string const dir = "run" + std::to_string(run_no++);
        make_dir(dir);
        ASSERT_EQ(shell("cd " + dir + " && { " + c.setup + "; }"), 0);
        std::map<std::string, std::pair<std::string, ino_t>> old;
        for (auto const &g : c.guarded)
          old[g] = {read_file(dir + "/" + g), lstat_of(dir + "/" + g).st_ino};

        std::string const what = call + " #" + std::to_string(n) + " " + errname;
        int status =
            shell(command(dir, "-o /dev/null -e trace=" + call + " -e inject=" + call +
                                   ":error=" + errname + ":when=" + std::to_string(skip + n)));
        std::string const err = read_file(dir + "/err");
        EXPECT_TRUE(status == 0 || status == 1) << what << ": status " << status << ", " << err;
        bool const is_close = call == "close";
        auto const among = [&](std::vector<int> const &v) {
          return is_close && std::find(v.begin(), v.end(), n) != v.end();
        };
        bool const at_exit = among(stream_closes) || among(stderr_closes);
        if (status != 0 && !among(stderr_closes)) {
          EXPECT_NE(err, "") << what << ": a failure without a diagnostic";
          if (!cannot_fail(call)) {
            EXPECT_TRUE(ends_every_report(err, ": " + error_text(errnum, locale)))
                << what << " in " << locale << ": " << err;
          }
        }
        // What could not be removed once the file was in place is named in the report: the
        // destination is then the new file, and only that empty directory is left.
        std::vector<std::string> const left = reported_left(err);
        for (auto const &l : left) {
          EXPECT_TRUE(S_ISDIR(lstat_of(dir + "/" + l).st_mode)) << what << ": " << l;
          EXPECT_EQ(::rmdir(path(dir + "/" + l).c_str()), 0) << what << ": " << l << " not empty";
          for (auto const &g : c.guarded)
            EXPECT_EQ(read_file(dir + "/" + g), read_file(dir + "/src")) << what << ": " << g;
        }
        if (status != 0 && !at_exit && left.empty()) {
          for (size_t i = 0; i < c.guarded.size(); i++) {
            std::string const &g = c.guarded[i];
            std::string const now = read_file(dir + "/" + g);
            if (i < c.new_content.size() && now == c.new_content[i])
              continue;
            EXPECT_EQ(now, old[g].first) << what << ": " << g;
            EXPECT_EQ(lstat_of(dir + "/" + g).st_ino, old[g].second) << what << ": " << g;
          }
          for (auto const &a : c.absent)
            EXPECT_FALSE(exists(dir + "/" + a)) << what << ": " << a;
          for (auto const &[name, content] : c.whole_or_absent)
            if (exists(dir + "/" + name)) {
              EXPECT_EQ(read_file(dir + "/" + name), content) << what << ": " << name;
            }
        }
        for (std::string const sub : {"", "/d", "/x/y"}) {
          struct stat st;
          if (::stat(path(dir + sub).c_str(), &st) != 0)
            continue;
          std::vector<std::string> hidden = hidden_entries(dir + sub);
          // A wrong answer about the process's own user makes the directory made for the
          // strip program look like someone else's, which is then left as it is (and
          // named); it is empty.
          if (cannot_fail(call))
            std::erase_if(hidden, [&](std::string const &h) {
              return ::rmdir(path(dir + sub + "/" + h).c_str()) == 0;
            });
          EXPECT_EQ(hidden, std::vector<std::string>{}) << what << " in " << sub;
        }
        // Each run's files go once they are checked: a sweep killed on its time limit,
        // which runs no tear-down, leaves one run's directory at most.
        needs::kernel_remove_tree(path(dir));
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Syscalls, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(sweeps),
                                            ::testing::Values("C", "C.UTF-8", "de_DE.UTF-8")),
                         [](auto const &info) {
                           std::string name = std::string(std::get<0>(info.param).name) + "_" +
                                              std::get<1>(info.param);
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return name;
                         });

} // namespace
