// What numbered backups cost a run: the directory they are looked for in is read once per
// run, however many operands go there, and a name that another run takes meanwhile is
// still never replaced.
#include "harness.h"

#include <sstream>

namespace {

class BackupCost : public E2E {
protected:
  int directory_reads(std::string const &args, std::string const &dir);
};

// How often `vantle ARGS` reads a directory through to its end, as strace shows the calls:
// each listing ends with a getdents64 that returns nothing. DIR is the only directory of
// ARGS that may be listed.
int BackupCost::directory_reads(std::string const &args, std::string const &dir) {
  std::string const command = "env -i PATH=/usr/bin:/bin LC_ALL=C ASAN_OPTIONS=detect_leaks=0 "
                              "strace -qq -e trace=getdents64 "
                              "-o trace " VANTLE_PROGRAM " " +
                              args + " >/dev/null 2>&1";
  EXPECT_EQ(shell(command), 0) << args << " into " << dir;
  std::istringstream lines(read_file("trace"));
  int reads = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("getdents64(", 0) == 0 && line.size() >= 4 &&
        line.compare(line.size() - 4, 4, " = 0") == 0)
      reads++;
  return reads;
}

TEST_F(BackupCost, numbered_backups_read_the_target_directory_once_per_run) {
  NEEDS_TRACING("count the reads of the directory");
  struct {
    std::string args;
    std::vector<std::pair<std::string, std::string>> backups; // name, content
  } const cases[] = {
      {"-b -t t s/a s/b s/c", {{"t/a.~3~", "old a"}, {"t/b~", "old b"}, {"t/c.~2~", "old c"}}},
      {"--backup=numbered -t t s/a s/b s/c",
       {{"t/a.~3~", "old a"}, {"t/b.~1~", "old b"}, {"t/c.~2~", "old c"}}},
      {"-b s/a t/a", {{"t/a.~3~", "old a"}}},
      {"-b -D s/b t/b", {{"t/b~", "old b"}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.args);
    shell("rm -rf s t");
    make_dir("s");
    make_dir("t");
    for (char const *n : {"a", "b", "c"}) {
      write_file(std::string("s/") + n, std::string("new ") + n);
      write_file(std::string("t/") + n, std::string("old ") + n);
    }
    for (char const *n : {"a.~1~", "a.~2~", "c.~1~", "e.~1~", "b~"})
      write_file(std::string("t/") + n, "earlier");
    EXPECT_EQ(directory_reads(c.args, "t"), 1);
    for (auto const &[name, content] : c.backups)
      EXPECT_EQ(read_file(name), content) << name;
  }
}

// A backup name is chosen from what the run read of the directory; another run that makes
// that very backup first leaves it alone, and the next version is taken.
TEST_F(BackupCost, backup_name_taken_after_the_directory_was_read_is_not_replaced) {
  make_dir("t");
  write_file("a", "new");
  write_file("t/a", "old");
  write_file("t/a.~1~", "first");
  for (char const *kind : {"-b", "--backup=numbered"}) {
    SCOPED_TRACE(kind);
    RunResult r = run({kind, "-v", "a", "t/a"}, with_faults({"VANTLE_SHIM_TAKEN=t/a.~2~"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("t/a.~1~"), "first");
    EXPECT_EQ(read_file("t/a.~2~"), "taken");
    ASSERT_EQ(read_file("t/a.~3~"), "old");
    EXPECT_EQ(r.out, "'a' -> 't/a' (backup: 't/a.~3~')\n");
    EXPECT_EQ(read_file("t/a"), "new");
    // Again from the same state.
    shell("rm t/a.~2~ t/a.~3~ && echo -n old > t/a");
  }
}

} // namespace
