// What a durable run (--sync) does when a sync fails: the operand fails with a message that
// names it and ends with the error that happened, and a destination whose new data did not
// reach the disk keeps its old file.
#include "harness.h"

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The leak checker of a sanitized build cannot run under a tracer.
constexpr char TRACE[] = "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null ";

struct Locale {
  char const *name;
  char const *open, *close; // quotation marks around a file name
  char const *format;       // "cannot sync %s" there, with %s where the name goes
  char const *eio;          // the text of EIO there
};

constexpr Locale LOCALES[] = {
    {"C", "'", "'", "cannot sync %s", "Input/output error"},
    {"C.UTF-8", "\u2018", "\u2019", "cannot sync %s", "Input/output error"},
    {"de_DE.UTF-8", "\u201e", "\u201c", "%s kann nicht auf den Datenträger geschrieben werden",
     "Eingabe-/Ausgabefehler"},
};

// The whole content of a file after the run, or its absence.
struct Expected {
  char const *name;
  char const *content; // null: absent
  bool same_inode;     // the very file that was there before the run
};

struct SyncFault {
  char const *name;
  char const *setup;                // shell commands that make the files of the run
  std::vector<std::string> args;    // the run
  char const *inject;               // strace's options that make the syncs fail
  std::vector<char const *> failed; // the operands reported, in order
  std::vector<Expected> files;
};

void PrintTo(SyncFault const &c, std::ostream *os) {
  *os << c.name;
}

SyncFault const faults[] = {
    {"data_of_a_replacement",
     "printf old > dst; printf new > src",
     {"--sync", "src", "dst"},
     "-e inject=fdatasync:error=EIO",
     {"dst"},
     {{"dst", "old", true}}},
    {"data_of_a_new_name",
     "printf new > src",
     {"--sync", "src", "dst"},
     "-e inject=fdatasync:error=EIO",
     {"dst"},
     {{"dst", nullptr, false}}},
    {"data_with_a_backup",
     "printf old > dst; printf older > dst~; printf new > src",
     {"--sync", "-b", "src", "dst"},
     "-e inject=fdatasync:error=EIO",
     {"dst"},
     {{"dst", "old", true}, {"dst~", "older", true}}},
    // The file system's sync fails, and the files' own syncs find the one it concerns.
    {"data_of_one_file_of_many",
     "mkdir d; printf old1 > d/s1; printf old2 > d/s2; printf 1 > s1; printf 2 > s2; "
     "printf 3 > s3",
     {"--sync", "-t", "d", "s1", "s2", "s3"},
     "-e inject=syncfs:error=EIO:when=1 -e inject=fdatasync:error=EIO:when=2",
     {"d/s2"},
     {{"d/s1", "1", false}, {"d/s2", "old2", true}, {"d/s3", "3", false}}},
    // The names of many are made durable together: a failure there is every one's.
    {"names_of_many",
     "mkdir d; printf old1 > d/s1; printf 1 > s1; printf 2 > s2",
     {"--sync", "-t", "d", "s1", "s2"},
     "-e inject=syncfs:error=EIO:when=2",
     {"d/s1", "d/s2"},
     {{"d/s1", "1", false}, {"d/s2", "2", false}}},
    // The new file is in place, but its name may not survive a power cut: the run fails.
    {"directory_of_a_placement",
     "printf old > dst; printf new > src",
     {"--sync", "src", "dst"},
     "-e inject=fsync:error=EIO",
     {"dst"},
     {{"dst", "new", false}}},
    {"directories_of_d",
     "true",
     {"--sync", "-d", "a/b", "c"},
     "-e inject=syncfs:error=EIO",
     {"a/b", "c"},
     {}},
    {"leading_directories_of_D",
     "printf new > src",
     {"--sync", "-D", "src", "x/y/dst"},
     "-e inject=syncfs:error=EIO",
     {"x/y/dst"},
     {{"x/y/dst", "new", false}}},
    {"target_directory_made_by_D",
     "printf new > src",
     {"--sync", "-D", "-t", "x/y", "src"},
     "-e inject=syncfs:error=EIO",
     {"x/y"},
     {{"x/y/src", "new", false}}},
};

class SyncFailure : public E2E, public ::testing::WithParamInterface<SyncFault> {
protected:
  void SetUp() override {
    E2E::SetUp();
    NEEDS_FAULT_INJECTION("fail the syncs of a run");
  }
};

TEST_P(SyncFailure, fails_the_operand_naming_it_and_keeps_what_was_not_durable) {
  SyncFault const &c = GetParam();
  for (Locale const &loc : LOCALES) {
    SCOPED_TRACE(loc.name);
    std::string const dir = std::string("in-") + loc.name;
    make_dir(dir);
    ASSERT_EQ(shell("cd " + dir + " && { " + c.setup + "; }"), 0);
    std::vector<ino_t> before;
    for (Expected const &e : c.files)
      before.push_back(exists(dir + "/" + e.name) ? lstat_of(dir + "/" + e.name).st_ino : 0);

    std::string line = "cd " + dir + " && env -i PATH=/usr/bin:/bin LC_ALL=" + loc.name + " " +
                       TRACE + c.inject + " " VANTLE_BUILDTREE_PROGRAM;
    for (auto const &a : c.args)
      line += " '" + a + "'";
    int const status = shell(line + " >out 2>err");
    std::string const err = read_file(dir + "/err");
    if (loc.name == std::string("de_DE.UTF-8") && err.find("Input/output") != std::string::npos)
      GTEST_SKIP() << "the de_DE.UTF-8 locale or its system messages are not installed";

    EXPECT_EQ(status, 1);
    std::string expected;
    for (char const *operand : c.failed) {
      std::string text = loc.format;
      text.replace(text.find("%s"), 2, std::string(loc.open) + operand + loc.close);
      expected += std::string(VANTLE_BUILDTREE_PROGRAM) + ": " + text + ": " + loc.eio + "\n";
    }
    EXPECT_EQ(err, expected);
    EXPECT_EQ(read_file(dir + "/out"), "");
    for (size_t i = 0; i < c.files.size(); i++) {
      Expected const &e = c.files[i];
      std::string const name = dir + "/" + e.name;
      if (e.content == nullptr) {
        EXPECT_FALSE(exists(name)) << e.name;
        continue;
      }
      EXPECT_EQ(read_file(name), e.content) << e.name;
      if (e.same_inode) {
        EXPECT_EQ(lstat_of(name).st_ino, before[i]) << e.name;
      }
    }
    for (std::string const sub : {"", "/d", "/x/y"})
      if (exists(dir + sub)) {
        EXPECT_EQ(hidden_entries(dir + sub), std::vector<std::string>{}) << "in " << dir + sub;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncFailure, ::testing::ValuesIn(faults),
                         [](auto const &info) { return std::string(info.param.name); });

// A durable run that succeeds says nothing more than the same run without --sync.
TEST_F(E2E, durable_run_shows_what_the_same_run_shows) {
  write_file("s1", "1");
  write_file("s2", "2");
  make_dir("d");
  write_file("d/s1", "old");
  RunResult plain = run({"-v", "-b", "-t", "d", "s1", "s2"});
  write_file("d/s1", "old");
  ASSERT_EQ(unlink(path("d/s1~").c_str()), 0);
  ASSERT_EQ(unlink(path("d/s2").c_str()), 0);
  RunResult durable = run({"--sync", "-v", "-b", "-t", "d", "s1", "s2"});
  EXPECT_EQ(durable.status, 0);
  EXPECT_EQ(durable.out, plain.out);
  EXPECT_EQ(durable.err, "");
  EXPECT_EQ(read_file("d/s1"), "1");
  EXPECT_EQ(read_file("d/s1~"), "old");
  EXPECT_EQ(read_file("d/s2"), "2");
}

// Operands that are kept pending together must still meet the checks against what the run
// placed before them: a second source of the same name is refused, as without --sync,
// whether the name was new or replaced.
TEST_F(E2E, durable_run_refuses_to_overwrite_what_it_just_placed) {
  make_dir("a");
  make_dir("b");
  write_file("a/x", "1");
  write_file("b/x", "2");
  write_file("y", "3");
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing" : "new name");
    std::string const d = replacing ? "old" : "new";
    make_dir(d);
    if (replacing)
      write_file(d + "/x", "old");
    RunResult r = run({"--sync", "-t", d, "a/x", "b/x", "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + "will not overwrite just-created '" + d + "/x' with 'b/x'\n");
    EXPECT_EQ(read_file(d + "/x"), "1");
    EXPECT_EQ(read_file(d + "/y"), "3");
    EXPECT_EQ(hidden_entries(d), std::vector<std::string>{});
  }
}

// A durable run works on its operands in batches, but its lines come as the same run's
// without --sync: each operand's, on both streams, in the operands' order.
TEST_F(E2E, durable_run_writes_each_operand_s_lines_in_its_turn) {
  struct Case {
    char const *what, *setup;
    std::vector<std::string> args;
  } const cases[] = {
      {"a source that is missing",
       "mkdir d; printf a > a; printf c > c",
       {"-v", "-t", "d", "a", "missing", "c"}},
      {"refusals, a comparison that keeps the file, and a name given twice",
       "mkdir d x dir; printf a > a; printf 1 > x/a; printf b > b; printf same > s; "
       "printf same > d/s; chmod 755 d/s",
       {"-v", "-C", "-t", "d", "a", "dir", "s", "x/a", "b"}},
      {"replacements with backups",
       "mkdir d; printf old > d/a; printf a > a; printf c > c",
       {"-v", "-b", "-t", "d", "a", "missing", "c"}},
      {"a directory in the way of a source that cannot be read",
       "mkdir -p d/mem; printf a > a",
       {"-v", "-t", "d", "a", "/proc/self/mem", "a"}},
  };
  for (auto const &c : cases)
    for (char const *locale : {"C", "C.UTF-8", "de_DE.UTF-8"}) {
      SCOPED_TRACE(std::string(c.what) + " in " + locale);
      if (!have_locale(locale))
        continue;
      RunResult results[2];
      for (bool durable : {false, true}) {
        std::string const side = durable ? "durable" : "plain";
        ASSERT_EQ(shell("rm -rf " + side + " && mkdir " + side + " && cd " + side + " && { " +
                        c.setup + "; }"),
                  0);
        std::vector<std::string> args = c.args;
        if (durable)
          args.insert(args.begin(), "--sync");
        results[durable] = run(args, {.env = {std::string("LC_ALL=") + locale},
                                      .one_stream = true,
                                      .cwd = side,
                                      .program = VANTLE_BUILDTREE_PROGRAM});
      }
      EXPECT_EQ(results[1].status, results[0].status);
      EXPECT_EQ(results[1].out, results[0].out);
      EXPECT_NE(results[0].out.find('\n'), results[0].out.rfind('\n')) << "one line at most";
    }
  // The lines of the first case, as a log of the run shows them.
  ASSERT_EQ(shell("rm -rf d && mkdir d && printf a > a && printf c > c"), 0);
  RunResult r = run({"--sync", "-v", "-t", "d", "a", "missing", "c"}, {.one_stream = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'a' -> 'd/a'\n" + prefix +
                       "cannot stat 'missing': No such file or directory\n'c' -> 'd/c'\n");
}

// A failed sync is reported in its operand's turn too, between the lines of the others.
TEST_F(SyncFailure, is_reported_in_its_operand_s_turn) {
  struct Case {
    char const *what, *inject;
    std::vector<std::string> args;
    std::vector<char const *> lines; // NAME for a failed sync of d/NAME, else SRC>NAME
  } const cases[] = {
      {"data of one of many",
       "-e inject=syncfs:error=EIO:when=1 -e inject=fdatasync:error=EIO:when=2",
       {"s1", "s2", "s3"},
       {"s1>d/s1", "d/s2", "s3>d/s3"}},
      {"names of many",
       "-e inject=syncfs:error=EIO:when=2",
       {"s1", "s2"},
       {"s1>d/s1", "d/s1", "s2>d/s2", "d/s2"}},
  };
  for (Locale const &loc : LOCALES)
    for (auto const &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + loc.name);
      if (!have_locale(loc.name))
        continue;
      ASSERT_EQ(shell("rm -rf d && mkdir d && printf 1 > s1 && printf 2 > s2 && printf 3 > s3"), 0);
      std::string line = "env -i PATH=/usr/bin:/bin LC_ALL=" + std::string(loc.name) + " " + TRACE +
                         c.inject + " " VANTLE_BUILDTREE_PROGRAM " --sync -v -t d";
      for (auto const &a : c.args)
        line += " " + a;
      EXPECT_EQ(shell(line + " >log 2>&1"), 1);
      std::string const log = read_file("log");
      if (loc.name == std::string("de_DE.UTF-8") && log.find("Input/output") != std::string::npos)
        GTEST_SKIP() << "the de_DE.UTF-8 locale or its system messages are not installed";
      std::string expected;
      for (std::string const l : c.lines) {
        size_t const arrow = l.find('>');
        if (arrow != std::string::npos) {
          expected += loc.open + l.substr(0, arrow) + loc.close + " -> " + loc.open +
                      l.substr(arrow + 1) + loc.close + "\n";
          continue;
        }
        std::string text = loc.format;
        text.replace(text.find("%s"), 2, loc.open + l + loc.close);
        expected += std::string(VANTLE_BUILDTREE_PROGRAM) + ": " + text + ": " + loc.eio + "\n";
      }
      EXPECT_EQ(log, expected);
    }
}

// A signal between the steps of a durable run of many files: before the names change,
// every destination is as it was and no hidden file is left; after, every one is new.
TEST_F(SyncFailure, signal_between_the_steps_leaves_each_destination_old_or_new) {
  struct Case {
    char const *what, *inject;
    char const *content[2]; // of d/s1 and d/s2 after the signal
  } const cases[] = {
      {"before the data are synced", "syncfs:signal=TERM:when=1", {"old1", "old2"}},
      {"before the names are synced", "syncfs:signal=TERM:when=2", {"1", "2"}},
  };
  int k = 0;
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    std::string const dir = "k" + std::to_string(k++);
    make_dir(dir);
    ASSERT_EQ(shell("cd " + dir + " && mkdir d && printf old1 > d/s1 && printf old2 > d/s2 && " +
                    "printf 1 > s1 && printf 2 > s2"),
              0);
    int const status = shell("cd " + dir + " && " + TRACE + "-e inject=" + c.inject +
                             " " VANTLE_PROGRAM " --sync -t d s1 s2 2>err");
    EXPECT_EQ(status, 128 + SIGTERM) << read_file(dir + "/err");
    EXPECT_EQ(read_file(dir + "/d/s1"), c.content[0]);
    EXPECT_EQ(read_file(dir + "/d/s2"), c.content[1]);
    EXPECT_EQ(hidden_entries(dir + "/d"), std::vector<std::string>{});
  }
}

} // namespace
