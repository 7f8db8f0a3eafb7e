// Several sources into one directory: one after another, or under --sync in batches whose
// data are made durable before any of them is named and whose names are made durable after,
// each batch as large as the descriptors and the signal handlers allow.
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "copy.h"
#include "diagnostics.h"
#include "test-support.h"
#include "wrap.h"

namespace {

// The syncs and the names given to new files while a test watches, in order: S for a sync
// of a file system, F for a file's data sync, f for a file's or directory's sync, N for a
// name. Only their order counts here (the syncs themselves are the durability module's to
// test), so a watched sync reaches no disk: on a busy machine a file system's sync takes
// seconds.
struct Watch {
  bool on = false;
  std::string events;
  std::vector<std::string> names;
};

Watch watch;

void named(int result, char const *name) {
  if (watch.on && result == 0) {
    watch.events += 'N';
    watch.names.emplace_back(name);
  }
}

} // namespace

VANTLE_WRAP(int, syncfs, (int fd)) {
  if (!watch.on)
    return __real_syncfs(fd);
  watch.events += 'S';
  return 0;
}

VANTLE_WRAP(int, fdatasync, (int fd)) {
  if (!watch.on)
    return __real_fdatasync(fd);
  watch.events += 'F';
  return 0;
}

VANTLE_WRAP(int, fsync, (int fd)) {
  if (!watch.on)
    return __real_fsync(fd);
  watch.events += 'f';
  return 0;
}

VANTLE_WRAP(int, linkat,
            (int old_dir, char const *old_name, int new_dir, char const *new_name, int flags)) {
  int const r = __real_linkat(old_dir, old_name, new_dir, new_name, flags);
  named(r, new_name);
  return r;
}

VANTLE_WRAP(int, renameat, (int old_dir, char const *old_name, int new_dir, char const *new_name)) {
  int const r = __real_renameat(old_dir, old_name, new_dir, new_name);
  named(r, new_name);
  return r;
}

VANTLE_WRAP(int, renameat2,
            (int old_dir, char const *old_name, int new_dir, char const *new_name,
             unsigned flags)) {
  int const r = __real_renameat2(old_dir, old_name, new_dir, new_name, flags);
  named(r, new_name);
  return r;
}

namespace {

using test_support::make_file;

// What a run in a child did: its result, whether every name it gave was an operand's in the
// operands' order, and the events it was watched making.
struct Outcome {
  bool ok;
  bool names_in_order;
  char events[1024];
};

// The events of durable batches of the sizes SIZES, one after another: the data of a batch
// made durable (a lone file by its own sync), its names given, then the names made durable.
std::string batches(std::vector<size_t> const &sizes) {
  std::string events;
  for (size_t n : sizes)
    events += (n == 1 ? "F" : "S") + std::string(n, 'N') + "S";
  return events;
}

class Batch : public test_support::PlacementTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the files each run places");
    ASSERT_TRUE(start("batch_test", "/tmp/batch"));
    to_dir = dir + "/d";
    ASSERT_EQ(mkdir(to_dir.c_str(), 0755), 0);
  }
  // N sources, s000 and on, each holding its own name, as operands.
  void sources(size_t n) {
    operands.clear();
    for (size_t i = 0; i < n; i++) {
      char name[24];
      snprintf(name, sizeof name, "s%03zu", i);
      operands.push_back(dir + "/" + name);
      ASSERT_TRUE(make_file(operands.back(), name));
    }
  }
  // Runs the operands into the target directory in a child whose descriptors are limited
  // to NOFILE (0: as they are), with standard output and error both into OUT.
  Outcome run_watched(rlim_t nofile) {
    std::string const out = dir + "/out";
    return test_support::in_child([&] {
      // A run that never ends its batches fails the test instead of hanging it.
      test_support::Deadline const limit(60);
      Outcome o{};
      struct rlimit rl;
      if (nofile != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = std::min(nofile, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      int const fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
        return o;
      close(fd);
      std::vector<char *> files;
      for (std::string &name : operands)
        files.push_back(name.data());
      copy_run run;
      dest_info_init(&run, files.size());
      watch.on = true;
      o.ok = install_files_in_dir(static_cast<int>(files.size()), files.data(), to_dir.c_str(), &x,
                                  &run);
      watch.on = false;
      fflush(stdout);
      std::vector<std::string> expected;
      for (std::string const &name : operands)
        if (access(name.c_str(), F_OK) == 0)
          expected.push_back(name.substr(name.rfind('/') + 1));
      o.names_in_order = watch.names == expected;
      snprintf(o.events, sizeof o.events, "%s", watch.events.c_str());
      return o;
    });
  }
  // Whether every source that exists was placed with its content, and nothing else is in
  // the target directory.
  void expect_placed() const {
    std::vector<std::string> expected;
    for (std::string const &name : operands) {
      std::string const base = name.substr(name.rfind('/') + 1);
      if (access(name.c_str(), F_OK) != 0)
        continue;
      expected.push_back(base);
      EXPECT_EQ(test_support::text_of(to_dir + "/" + base), base);
    }
    EXPECT_EQ(test_support::entries_of(to_dir), expected);
  }

  std::string to_dir;
  std::vector<std::string> operands;
};

// A durable run keeps as many placements pending as it has descriptors for, a few spared,
// and as the signal handlers can reach with two to spare; a file alone, a run that need not
// be durable and files to strip take no batches.
TEST_F(Batch, durable_batches_are_as_large_as_descriptors_and_signal_handlers_allow) {
  struct {
    char const *what;
    bool sync, strip;
    size_t n;
    rlim_t nofile;
    std::string events;
  } const cases[] = {
      {"descriptors to spare", true, false, 300, 1024, batches({254, 46})},
      {"few descriptors", true, false, 5, 18, batches({2, 2, 1})},
      {"hardly any", true, false, 3, 16, batches({1, 1, 1})},
      // Their private directories are reached by the handlers one at a time.
      {"files to strip", true, true, 3, 0, batches({1, 1, 1})},
      // Its own data sync, then its directory's.
      {"a file alone", true, false, 1, 0, "FNf"},
      {"no durability asked for", false, false, 3, 0, "NNN"},
  };
  std::string const prog = dir + "/strip";
  ASSERT_TRUE(make_file(prog, "#!/bin/sh\nexit 0\n", 0755));
  test_support::FoundStripProgram const found(prog.c_str());
  ASSERT_EQ(found.command.err, 0);
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    sources(c.n);
    x.sync = c.sync;
    x.strip_program = c.strip ? prog.c_str() : nullptr;
    x.strip_command = c.strip ? &found.command : nullptr;
    Outcome const o = run_watched(c.nofile);
    EXPECT_TRUE(o.ok) << test_support::text_of(dir + "/out");
    EXPECT_EQ(std::string(o.events), c.events);
    EXPECT_TRUE(o.names_in_order);
    expect_placed();
    ASSERT_TRUE(test_support::remove_tree(to_dir));
    ASSERT_EQ(mkdir(to_dir.c_str(), 0755), 0);
    for (std::string const &name : operands)
      ASSERT_EQ(unlink(name.c_str()), 0);
  }
}

// An operand that fails keeps its place in its batch, and every operand's lines come in the
// operands' order, across the batches.
TEST_F(Batch, lines_of_a_durable_run_come_in_the_operands_order_across_its_batches) {
  x.sync = true;
  x.verbose = true;
  test_support::in_report_locales([&](test_support::ReportLocale const &l) {
    sources(4);
    std::string const missing = operands[1];
    ASSERT_EQ(unlink(missing.c_str()), 0);
    // Two placements a batch.
    Outcome const o = run_watched(18);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(std::string(o.events), batches({1, 2}));
    EXPECT_TRUE(o.names_in_order);
    expect_placed();
    auto const line = [&](size_t i) {
      std::string const base = operands[i].substr(operands[i].rfind('/') + 1);
      return test_support::quoted(l, operands[i]) + " -> " +
             test_support::quoted(l, to_dir + "/" + base) + "\n";
    };
    std::string const name = test_support::quoted(l, missing);
    std::string const report = strncmp(l.name, "de_", 3) == 0
                                   ? "stat für " + name + " nicht möglich"
                                   : "cannot stat " + name;
    EXPECT_EQ(test_support::text_of(dir + "/out"), line(0) + "batch_test: " + report + ": " +
                                                       strerror(ENOENT) + "\n" + line(2) + line(3));
    ASSERT_TRUE(test_support::remove_tree(to_dir));
    ASSERT_EQ(mkdir(to_dir.c_str(), 0755), 0);
    for (std::string const &operand : operands)
      ASSERT_EQ(operand == missing ? 0 : unlink(operand.c_str()), 0);
  });
}

} // namespace
