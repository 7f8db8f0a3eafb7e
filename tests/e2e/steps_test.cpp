// The per-file steps after the copy: compare-and-skip, strip, times, ownership, mode.
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using Steps = E2E;

// Sets both times of NAME to SEC.NSEC.
void set_times(std::string const &name, time_t sec, long nsec) {
  struct timespec const ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), ts, 0), 0);
}

// ---- -C ----

TEST_F(Steps, compare_leaves_an_identical_destination_alone) {
  write_file("a", "same content");
  write_file("b", "same content", 0755);
  set_times(path("b"), 1000000000, 0);
  ino_t const ino = lstat_of("b").st_ino;
  RunResult r = run({"-C", "-v", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat st = lstat_of("b");
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

struct CompareCase {
  char const *name;
  std::string dest_content;
  mode_t dest_mode;
  uid_t dest_owner;
  std::vector<std::string> extra_args;
};

// Names the case in test listings and failure reports.
void PrintTo(CompareCase const &c, std::ostream *os) {
  *os << c.name;
}

// Each destination differs from the source in one way, so it is written again.
CompareCase const differing[] = {
    {"content", "other content", 0755, 0, {}},
    {"size", "same content!", 0755, 0, {}},
    {"mode_only", "same content", 0644, 0, {}},
    {"owner_other_than_the_caller", "same content", 0755, 65534, {}},
    {"owner_other_than_requested", "same content", 0755, 0, {"-o", "65534"}},
    {"group_other_than_requested", "same content", 0755, 0, {"-g", "65534"}},
    {"special_mode_requested", "same content", 04755, 0, {"-m", "4755"}},
};

class CompareDiffers : public E2E, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CompareDiffers, destination_is_copied_again) {
  NEEDS_CHOWN("change the owner of a file");
  CompareCase const &c = GetParam();
  write_file("a", "same content");
  write_file("b", c.dest_content, c.dest_mode);
  ASSERT_EQ(lchown(path("b").c_str(), c.dest_owner, 0), 0);
  ASSERT_EQ(chmod(path("b").c_str(), c.dest_mode), 0);
  // A second name keeps the old inode from being reused for the new file.
  ASSERT_EQ(link(path("b").c_str(), path("b.old").c_str()), 0);
  ino_t const ino = lstat_of("b").st_ino;
  std::vector<std::string> args = {"-C", "-v"};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
  args.insert(args.end(), {"a", "b"});
  RunResult r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed 'b'\n'a' -> 'b'\n");
  EXPECT_NE(lstat_of("b").st_ino, ino);
  EXPECT_EQ(read_file("b"), "same content");
}

INSTANTIATE_TEST_SUITE_P(Steps, CompareDiffers, ::testing::ValuesIn(differing),
                         [](auto const &info) { return std::string(info.param.name); });

// An access list with an entry for nobody whose mask keeps the group bits of mode 0755, so
// that the list is the one thing that differs: version 2, then {tag, permissions, id} for
// the owner, nobody, the group, the mask and the others.
std::vector<unsigned char> nobody_acl() {
  std::vector<unsigned char> value;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
      value.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(2, 4);
  for (auto [tag, perm, id] :
       {std::tuple{1u, 7u, ~0u}, std::tuple{2u, 6u, 65534u}, std::tuple{4u, 5u, ~0u},
        std::tuple{16u, 5u, ~0u}, std::tuple{32u, 5u, ~0u}}) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return value;
}

// The effective capability to change user IDs: revision 2 with the effective flag, then
// the permitted and inheritable sets of the two 32-bit halves.
std::vector<unsigned char> setuid_capability() {
  std::vector<unsigned char> value(20, 0);
  value[0] = 1;    // effective
  value[3] = 2;    // revision 2
  value[4] = 0x80; // CAP_SETUID, bit 7 of the permitted set
  return value;
}

struct ExtrasCase {
  char const *name;
  char const *attribute; // set on the destination, or null
  std::vector<unsigned char> value;
  bool copied; // a fresh placement would not carry the attribute
};

void PrintTo(ExtrasCase const &c, std::ostream *os) {
  *os << c.name;
}

ExtrasCase const extras[] = {
    {"extended_acl_entry", "system.posix_acl_access", nobody_acl(), true},
    {"file_capabilities", "security.capability", setuid_capability(), true},
    // What neither grants nor takes a permission is no reason to write the file again.
    {"unrelated_attribute", "user.note", {'x'}, false},
    {"nothing_extra", nullptr, {}, false},
};

class CompareExtras : public E2E, public ::testing::WithParamInterface<ExtrasCase> {};

TEST_P(CompareExtras, destination_with_permission_extras_is_copied_again) {
  ExtrasCase const &c = GetParam();
  write_file("a", "same content");
  write_file("b", "same content", 0755);
  ASSERT_EQ(link(path("b").c_str(), path("b.old").c_str()), 0);
  // Straight to the kernel: a wrapper that only pretends (as under fakeroot) would leave
  // the program a file without the attribute.
  if (c.attribute != nullptr &&
      syscall(SYS_setxattr, path("b").c_str(), c.attribute, c.value.data(), c.value.size(), 0) != 0)
    GTEST_SKIP() << "cannot set " << c.attribute << " here: " << strerror(errno);
  ASSERT_EQ(lstat_of("b").st_mode & 07777, 0755u);
  // An old change time shows whether the file was touched at all.
  ASSERT_EQ(shell("touch -d '2001-01-01' b && sleep 0.01"), 0);
  struct stat const before = lstat_of("b");
  RunResult r = run({"-C", "-v", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat const after = lstat_of("b");
  EXPECT_EQ(read_file("b"), "same content");
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  if (c.copied) {
    EXPECT_EQ(r.out, "removed 'b'\n'a' -> 'b'\n");
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_LT(getxattr(path("b").c_str(), c.attribute, nullptr, 0), 0);
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CompareExtras, ::testing::ValuesIn(extras),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Steps, compare_copies_over_a_link_to_an_identical_file) {
  write_file("a", "same");
  write_file("other", "same", 0755);
  make_symlink("other", "b");
  RunResult r = run({"-C", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstat_of("b").st_mode));
}

TEST_F(Steps, compare_leaves_owner_and_mode_of_an_identical_destination_untouched) {
  NEEDS_CHOWN("change the group of a file");
  write_file("a", "same");
  write_file("b", "same", 0755);
  ASSERT_EQ(lchown(path("b").c_str(), 0, 65534), 0);
  // An old change time shows whether the owner and mode were set again.
  ASSERT_EQ(shell("touch -d '2001-01-01' b && sleep 0.01"), 0);
  struct stat before = lstat_of("b");
  RunResult r = run({"-C", "-g", "65534", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat after = lstat_of("b");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(Steps, compare_read_error_forces_the_copy) {
  // The process's own memory file reads as an error at offset 0; a comparison that took
  // the error for the end of the file would find it equal to an empty destination.
  write_file("b", "", 0755);
  RunResult r = run({"-C", "/proc/self/mem", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "error reading '/proc/self/mem': Input/output error\n");
}

TEST_F(Steps, compare_follows_a_link_named_as_the_source) {
  write_file("t", "same");
  make_symlink("t", "l");
  write_file("d", "same", 0755);
  set_times(path("d"), 1000000000, 0);
  ino_t const ino = lstat_of("d").st_ino;
  RunResult r = run({"-C", "-b", "-v", "l", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lstat_of("d").st_ino, ino);
  EXPECT_EQ(lstat_of("d").st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(exists("d~"));
}

TEST_F(Steps, compare_reads_a_fifo_source_once_and_copies_what_its_writer_wrote) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  write_file("b", "old", 0755);
  // The writer connects to the first open of the source, writes once and leaves. An open
  // that missed its data would wait for another writer for ever: the time limit ends it.
  int const status = shell("LD_PRELOAD=" VANTLE_SHIM " ASAN_OPTIONS=verify_asan_link_order=0 "
                           "VANTLE_SHIM_AFTER_OPEN=\"fifo:printf 'through a pipe' > fifo\" "
                           "timeout 20 " VANTLE_PROGRAM " -C fifo b 2>err");
  EXPECT_EQ(status, 0) << read_file("err");
  EXPECT_EQ(read_file("b"), "through a pipe");
  EXPECT_TRUE(S_ISREG(lstat_of("b").st_mode));
}

// Opening a device can act on it, and opening a FIFO connects a writer waiting there: the
// comparison looks at the destination without opening it, and copies. So it does in a
// directory that others can write (the scratch directory) and in one of the caller's own.
TEST_F(Steps, compare_does_not_open_a_fifo_or_a_device_at_the_destination) {
  write_file("a", "same");
  make_dir("own", 0755);
  struct {
    char const *what;
    mode_t type;
  } const cases[] = {{"fifo", S_IFIFO}, {"device", S_IFCHR}};
  for (auto const &c : cases)
    for (std::string const dir : {".", "own"}) {
      SCOPED_TRACE(std::string(c.what) + " in " + dir);
      if (c.type == S_IFCHR) {
        NEEDS_MKNOD("make a device node");
      }
      std::string const dst = dir + "/" + c.what;
      // The null device's numbers: opening it does nothing, but is seen. Made by the kernel
      // itself, past a preloaded library that would fake the node with a plain file.
      ASSERT_EQ(syscall(SYS_mknodat, AT_FDCWD, path(dst).c_str(), c.type | 0644, makedev(1, 3)), 0);
      ASSERT_EQ(lstat_of(dst).st_mode & S_IFMT, c.type);
      int const watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(inotify_add_watch(watch, path(dst).c_str(), IN_OPEN), 0);
      RunResult r = run({"-C", "a", dst});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(dst), "same");
      // The events of the run are queued by the time it has ended.
      alignas(struct inotify_event) char events[4096];
      ssize_t const n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        auto const *e = reinterpret_cast<struct inotify_event const *>(events + at);
        EXPECT_EQ(e->mask & IN_OPEN, 0u) << "the destination was opened";
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
      close(watch);
    }
}

// ---- -s ----

class Strip : public E2E {
protected:
  // Writes an executable shell script NAME with BODY.
  void script(std::string const &name, std::string const &body) {
    write_file(name, "#!/bin/sh\n" + body, 0755);
  }
};

TEST_F(Strip, program_works_on_the_destination_name_in_a_directory_of_its_own) {
  // Records its arguments, then where it runs: the directory's parent, mode and owner, and
  // what else is in it.
  script("recorder", "printf '%s|' \"$#\" \"$@\" \"$(cd .. && pwd)\" \"$(stat -c '%a %u' .)\" "
                     "\"$(ls -A | wc -l)\" >> \"$(dirname \"$0\")/args\"\n");
  write_file("a", "A");
  make_dir("d");
  make_dir("-d");
  struct {
    std::string dest;
    std::string parent; // the destination's directory, where the program's directory is
    std::string name;   // what the program is given: the destination's own name
  } const cases[] = {
      {"d/b", path("d"), "./b"}, {"-dash", dir(), "./-dash"}, {"-d/c", path("-d"), "./c"}};
  for (auto const &c : cases) {
    SCOPED_TRACE(c.dest);
    ASSERT_EQ(shell("rm -f args"), 0);
    RunResult r = run({"-s", "--strip-program", path("recorder"), "--", "a", c.dest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string const args = read_file("args");
    std::vector<std::string> fields;
    for (size_t at = 0, bar; (bar = args.find('|', at)) != std::string::npos; at = bar + 1)
      fields.push_back(args.substr(at, bar - at));
    ASSERT_EQ(fields.size(), 5u) << args;
    EXPECT_EQ(fields[0], "1");
    // Relative, so never taken for an option.
    EXPECT_EQ(fields[1], c.name);
    EXPECT_EQ(fields[2], c.parent);
    // The program's user as the kernel has it, whatever a preloaded library tells the test.
    EXPECT_EQ(fields[3], "700 " + std::to_string(needs::kernel_euid()));
    EXPECT_EQ(fields[4], "1") << "the file alone is in the program's directory";
    EXPECT_EQ(read_file(c.dest), "A");
    EXPECT_EQ(lstat_of(c.dest).st_mode & 07777, 0755u);
    std::string const parent_rel = c.parent == dir() ? "." : c.parent.substr(dir().size() + 1);
    EXPECT_EQ(hidden_entries(parent_rel), std::vector<std::string>{});
  }
}

// How the program named on the command line is found: from the caller's working directory
// (w here) and PATH, as a shell would run it, whatever directory the file is stripped in.
// Each candidate appends its own mark to the file it strips.
struct ProgramCase {
  char const *name;
  char const *program; // --strip-program
  std::string path;    // PATH, with BIN for the absolute directory bin
  char const *mark;    // what the program that must run appends; null: none may run
  char const *error;   // otherwise the error of "cannot run PROGRAM: ERROR"
};

// Names the case in test listings and failure reports.
void PrintTo(ProgramCase const &c, std::ostream *os) {
  *os << c.name;
}

ProgramCase const programs[] = {
    {"dot_slash", "./x", "/usr/bin:/bin", "here", nullptr},
    {"dot_dot_slash", "../x", "/usr/bin:/bin", "above", nullptr},
    {"subdirectory", "sub/x", "/usr/bin:/bin", "sub", nullptr},
    {"bare_name_on_path", "x", "BIN:/usr/bin:/bin", "bin", nullptr},
    {"path_with_dot", "x", ".:BIN:/usr/bin:/bin", "here", nullptr},
    {"path_with_an_empty_entry", "x", ":BIN:/usr/bin:/bin", "here", nullptr},
    {"path_with_a_relative_entry", "x", "sub:BIN", "sub", nullptr},
    {"script_without_interpreter_line", "./plain", "/usr/bin:/bin", "plain", nullptr},
    {"not_executable", "./noexec", "/usr/bin:/bin", nullptr, "Permission denied"},
    // A refused file on PATH is remembered, even when a later directory lacks the name.
    {"not_executable_on_path", "noexec", "sub:BIN", nullptr, "Permission denied"},
    {"not_on_path", "nosuch", "sub:BIN", nullptr, "No such file or directory"},
};

class StripProgram : public Strip, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(StripProgram, is_found_from_the_callers_directory) {
  ProgramCase const &c = GetParam();
  // The destination's directory w/d holds decoys where a lookup from inside it would go.
  for (std::string const d : {"w", "w/sub", "w/d", "w/d/sub", "bin"})
    make_dir(d);
  struct {
    char const *where, *mark;
  } const marked[] = {{"x", "above"},        {"w/x", "here"},    {"w/sub/x", "sub"},
                      {"bin/x", "bin"},      {"w/d/x", "decoy"}, {"w/d/sub/x", "decoy"},
                      {"w/d/plain", "decoy"}};
  for (auto const &m : marked)
    script(m.where, "printf " + std::string(m.mark) + " >> \"$1\"\n");
  write_file("w/plain", "printf plain >> \"$1\"\n", 0755);
  write_file("w/noexec", "#!/bin/sh\nprintf noexec >> \"$1\"\n", 0644);
  write_file("w/sub/noexec", "#!/bin/sh\nprintf noexec >> \"$1\"\n", 0644);
  write_file("w/a", "A");
  write_file("w/c", "C");
  std::string path_var = c.path;
  if (size_t at = path_var.find("BIN"); at != std::string::npos)
    path_var.replace(at, 3, path("bin"));
  RunOptions const opts = {.env = {"PATH=" + path_var}, .cwd = "w"};

  struct {
    char const *form;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> placed; // destination, source's data
  } const forms[] = {
      {"file", {"a", "d/b"}, {{"w/d/b", "A"}}},
      {"several_into_a_directory", {"-t", "d", "a", "c"}, {{"w/d/a", "A"}, {"w/d/c", "C"}}},
      {"leading_directories", {"-D", "a", "d/new/b"}, {{"w/d/new/b", "A"}}},
      {"made_target_directory",
       {"-D", "-t", "d/made", "a", "c"},
       {{"w/d/made/a", "A"}, {"w/d/made/c", "C"}}},
  };
  for (auto const &f : forms) {
    SCOPED_TRACE(f.form);
    std::vector<std::string> args = {"-s", std::string("--strip-program=") + c.program};
    args.insert(args.end(), f.args.begin(), f.args.end());
    RunResult r = run(args, opts);
    std::string expected_err;
    if (c.mark == nullptr)
      for (size_t i = 0; i < f.placed.size(); i++)
        expected_err += prefix + "cannot run " + c.program + ": " + c.error + "\n" + prefix +
                        "strip process terminated abnormally\n";
    EXPECT_EQ(r.err, expected_err);
    EXPECT_EQ(r.status, c.mark == nullptr ? 1 : 0);
    for (auto const &[dest, data] : f.placed) {
      if (c.mark == nullptr) {
        EXPECT_FALSE(exists(dest)) << dest;
        continue;
      }
      EXPECT_EQ(read_file(dest), data + c.mark) << dest;
      ASSERT_EQ(unlink(path(dest).c_str()), 0);
    }
    EXPECT_EQ(hidden_entries("w/d"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Strip, StripProgram, ::testing::ValuesIn(programs),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Strip, program_is_found_from_a_working_directory_that_has_no_name_any_more) {
  // A removed working directory still leads to its parent, where the program is.
  script("x", "printf above >> \"$1\"\n");
  write_file("a", "A");
  make_dir("gone");
  make_dir("d");
  EXPECT_EQ(shell("cd gone && rmdir ../gone && " VANTLE_PROGRAM
                  " -s --strip-program=../x ../a ../d/b 2>../err"),
            0);
  EXPECT_EQ(read_file("err"), "");
  EXPECT_EQ(read_file("d/b"), "Aabove");
}

TEST_F(Strip, program_runs_with_the_callers_umask) {
  script("x", "umask > " + path("seen") + "\n");
  write_file("a", "A");
  EXPECT_EQ(shell("umask 027 && " VANTLE_PROGRAM " -s --strip-program=./x a b 2>err"), 0);
  EXPECT_EQ(read_file("err"), "");
  EXPECT_EQ(read_file("seen"), "0027\n");
  // vantle's own modes stay exact.
  EXPECT_EQ(lstat_of("b").st_mode & 07777, 0755u);
}

TEST_F(Strip, program_is_looked_up_in_path) {
  make_dir("bin");
  script("bin/mystrip", "printf stripped > \"$1\"\n");
  write_file("a", "A");
  RunResult r = run({"-s", "--strip-program=mystrip", "a", "b"},
                    {.env = {"PATH=" + path("bin") + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("b"), "stripped");
}

TEST_F(Strip, failing_program_removes_the_copy_and_the_next_operand_runs) {
  script("fail", "exit 1\n");
  script("ok", "exit 0\n");
  write_file("a", "A");
  write_file("c", "C");
  make_dir("d");
  RunResult r = run({"-s", "--strip-program", path("fail"), "a", "c", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "strip process terminated abnormally\n" + prefix +
                       "strip process terminated abnormally\n");
  EXPECT_FALSE(exists("d/a"));
  EXPECT_FALSE(exists("d/c"));
}

TEST_F(Strip, killed_program_is_abnormal) {
  script("killed", "kill -9 $$\n");
  write_file("a", "A");
  RunResult r = run({"-s", "--strip-program", path("killed"), "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "strip process terminated abnormally\n");
  EXPECT_FALSE(exists("b"));
}

TEST_F(Strip, missing_program_is_reported_by_the_child_and_the_parent) {
  write_file("a", "A");
  RunResult r = run({"-v", "-s", "--strip-program=/nonexistent/strip", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot run /nonexistent/strip: No such file or directory\n" + prefix +
                       "strip process terminated abnormally\n");
  // A failed operand prints no progress line.
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

TEST_F(Strip, output_failure_is_reported_once_when_the_program_cannot_run) {
  // The program removes itself, so that it runs for the first operand only.
  script("once", "rm -f \"$0\"\n");
  write_file("a", "A");
  write_file("c", "C");
  make_dir("d");
  RunResult r =
      run({"-v", "-s", "--strip-program", path("once"), "a", "c", "d"}, {.stdout_full = true});
  EXPECT_EQ(r.status, 1);
  // The verbose line failed when it was flushed before the fork, so the final close has
  // no system error left to name.
  EXPECT_EQ(r.err, prefix + "cannot run " + path("once") + ": No such file or directory\n" +
                       prefix + "strip process terminated abnormally\n" + prefix + "write error\n");
  EXPECT_EQ(read_file("d/a"), "A");
  EXPECT_FALSE(exists("d/c"));
}

TEST_F(Strip, interrupted_wait_for_the_program_is_resumed) {
  NEEDS_FAULT_INJECTION("interrupt the wait for the strip program");
  script("ok", "exit 0\n");
  write_file("a", "A");
  // The first wait for the child returns as a signal would interrupt it.
  int status = shell("ASAN_OPTIONS=detect_leaks=0 strace -qq -f -o /dev/null -e trace=wait4 "
                     "-e inject=wait4:error=EINTR:when=1 " VANTLE_PROGRAM " -s --strip-program " +
                     path("ok") + " a b 2>err");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file("err"), "");
  EXPECT_EQ(read_file("b"), "A");
}

TEST_F(Strip, works_when_started_with_sigchld_ignored) {
  script("ok", "exit 0\n");
  write_file("a", "A");
  RunResult r = run({"-s", "--strip-program", path("ok"), "a", "b"}, {.sigchld_ignored = true});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("b"), "A");
}

TEST_F(Strip, fork_failure_removes_the_copy) {
  NEEDS_NOBODY("limit the processes of an ordinary user");
  script("ok", "exit 0\n");
  write_file("a", "A");
  make_dir("d", 0777);
  RunResult r = run({"-s", "--strip-program", path("ok"), "a", "d/b"},
                    {.as_nobody = true, .process_limit = 1});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "fork system call failed: Resource temporarily unavailable\n");
  EXPECT_FALSE(exists("d/b"));
}

struct SwapCase {
  char const *name;
  char const *body; // the strip program's swap of its argument for someone else's file
  std::string err;
};

// Names the case in test listings and failure reports.
void PrintTo(SwapCase const &c, std::ostream *os) {
  *os << c.name;
}

SwapCase const swaps[] = {
    {"symbolic_link", "rm -f \"$1\"; ln -s \"$PWD/../victim\" \"$1\"\n",
     ": Too many levels of symbolic links"},
    {"hard_link", "rm -f \"$1\"; ln ../victim \"$1\"\n", ""},
    {"file_of_another_user",
     "rm -f \"$1\"; cp ../victim other; chown 65534 other; mv other \"$1\"\n", ""},
};

class StripSwap : public Strip, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(StripSwap, file_swapped_in_by_the_program_is_not_placed) {
  NEEDS_CHOWN("give the swapped-in file to another user");
  SwapCase const &c = GetParam();
  // The victim belongs to nobody; a run that took it would make it root's and set-user-ID.
  write_file("victim", "V", 0644);
  ASSERT_EQ(chown(path("victim").c_str(), 65534, 65534), 0);
  set_times(path("victim"), 1000000000, 5);
  struct stat const before = lstat_of("victim");
  script("swap", c.body);
  write_file("a", "A");
  RunResult r = run({"-p", "-s", "--strip-program", path("swap"), "-o", "0", "-g", "0", "-m",
                     "4755", "-v", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            prefix + "skipping file 'b', as it was replaced while being stripped" + c.err + "\n");
  struct stat const after = lstat_of("victim");
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_EQ(after.st_gid, 65534u);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Strip, StripSwap, ::testing::ValuesIn(swaps),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Strip, copy_that_cannot_be_removed_after_a_failed_strip_is_fatal) {
  NEEDS_NOBODY("be refused the removal of the copy");
  // The program makes the destination's directory read-only, so the directory it worked in
  // cannot go.
  make_dir("d", 0777);
  ASSERT_EQ(chown(path("d").c_str(), 65534, 65534), 0);
  script("lock", "chmod 555 ..; exit 1\n");
  write_file("a", "A");
  write_file("c", "C");
  RunResult r = run({"-s", "--strip-program", path("lock"), "a", "c", "d"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "strip process terminated abnormally\n" + prefix +
                       "cannot unlink d/a: Permission denied\n");
  chmod(path("d").c_str(), 0777);
  // The program's directory is left under its hidden name; the destination was never made.
  EXPECT_FALSE(exists("d/a"));
  EXPECT_EQ(hidden_entries("d").size(), 1u);
  EXPECT_FALSE(exists("d/c"));
}

TEST_F(Strip, signal_while_the_program_runs_leaves_nothing) {
  // The program has vantle killed while it works, replacing a file and making a new one.
  script("killer", "kill -TERM $PPID; exit 0\n");
  write_file("a", "A");
  make_dir("d");
  write_file("d/old", "old");
  for (char const *dest : {"d/old", "d/new"}) {
    SCOPED_TRACE(dest);
    RunResult r = run({"-s", "--strip-program", path("killer"), "a", dest});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file("d/old"), "old");
  EXPECT_FALSE(exists("d/new"));
}

TEST_F(Strip, signal_while_the_program_waits_ends_it_and_removes_what_it_left) {
  make_dir("d");
  write_file("a", "A");
  write_file("d/old", "old");
  ASSERT_EQ(mkfifo(path("ready").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("hold").c_str(), 0600), 0);
  // As real ones do, the program writes beside its input (here a directory too), then it
  // says who runs it and waits for what never comes.
  script("waiter", "exec >/dev/null 2>&1\n: > \"$1.tmp\"\nmkdir work && : > work/part\necho $$ > " +
                       path("pid") + "\necho $PPID > " + path("ready") + "\nread x < " +
                       path("hold") + "\n");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    struct sigaction here;
    // A signal this process ignores is ignored by the program too, which then rightly
    // waits.
    if (sigaction(sig, nullptr, &here) == 0 && here.sa_handler == SIG_IGN)
      continue;
    for (char const *dest : {"d/old", "d/new"}) {
      SCOPED_TRACE(dest);
      Companion killer([&] {
        int fd = open(path("ready").c_str(), O_RDONLY);
        char buf[32] = {};
        if (fd >= 0 && read(fd, buf, sizeof buf - 1) > 0)
          kill(atoi(buf), sig);
      });
      RunResult r = run({"-s", "--strip-program", path("waiter"), "a", dest});
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
      pid_t const program = atoi(read_file("pid").c_str());
      ASSERT_GT(program, 0);
      bool const running = kill(program, 0) == 0;
      EXPECT_FALSE(running) << "the strip program was left running";
      if (running)
        kill(program, SIGKILL);
      ASSERT_EQ(unlink(path("pid").c_str()), 0);
    }
  }
  EXPECT_EQ(read_file("d/old"), "old");
  EXPECT_FALSE(exists("d/new"));
}

TEST_F(Strip, stripped_copy_keeps_the_source_times_with_p) {
  script("touchy", "printf changed >> \"$1\"\n");
  write_file("a", "A");
  set_times(path("a"), 1234567890, 987654321);
  RunResult r = run({"-p", "-s", "--strip-program", path("touchy"), "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("b"), "Achanged");
  struct stat st = lstat_of("b");
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

// ---- -p ----

TEST_F(Steps, preserve_keeps_both_times_to_the_nanosecond) {
  write_file("a", "A");
  struct timespec const ts[2] = {{1111111111, 123456789}, {1222222222, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("a").c_str(), ts, 0), 0);
  RunResult r = run({"-p", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = lstat_of("b");
  EXPECT_EQ(st.st_atim.tv_sec, 1111111111);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1222222222);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

TEST_F(Steps, preserve_with_a_missing_source_creates_nothing) {
  RunResult r = run({"-p", "nope", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot stat 'nope': No such file or directory\n");
  EXPECT_FALSE(exists("b"));
}

// ---- ownership and mode ----

struct IdCase {
  char const *name;
  std::vector<std::string> args;
  uid_t uid;
  gid_t gid;
};

// Names the case in test listings and failure reports.
void PrintTo(IdCase const &c, std::ostream *os) {
  *os << c.name;
}

IdCase const ids[] = {
    {"owner_by_name", {"-o", "nobody"}, 65534, 0},
    {"owner_hexadecimal", {"-o", "0x10"}, 16, 0},
    {"owner_octal", {"--owner=017"}, 15, 0},
    {"group_alone_keeps_the_owner", {"-g", "65534"}, 0, 65534},
    {"owner_and_group", {"-o", "7", "-g", "8"}, 7, 8},
};

class Ids : public E2E, public ::testing::WithParamInterface<IdCase> {};

TEST_P(Ids, are_given_to_the_copy) {
  NEEDS_CHOWN("give a copy to another owner");
  IdCase const &c = GetParam();
  write_file("a", "A");
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-m", "4755", "a", "b"});
  RunResult r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = lstat_of("b");
  EXPECT_EQ(st.st_uid, c.uid);
  EXPECT_EQ(st.st_gid, c.gid);
  // The mode comes after the change of owner, which would have cleared set-user-ID.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

INSTANTIATE_TEST_SUITE_P(Steps, Ids, ::testing::ValuesIn(ids),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Steps, ownership_failure_places_nothing) {
  NEEDS_NOBODY("be refused a change of owner");
  write_file("a", "A");
  RunResult r = run({"-o", "0", "-m", "755", "a", "b"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot change ownership of 'b': Operation not permitted\n");
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

struct ModeCase {
  char const *mode_text;
  mode_t mode;
};

ModeCase const modes[] = {
    {"644", 0644}, {"u+x", 0100}, {"u=rwx,g+s", 02700}, {"a=rwxs", 06777}, {"o+t", 01000},
    {"=", 0},      {"+X", 0},     {"7777", 07777},
};

TEST_F(Steps, requested_mode_is_exact) {
  write_file("a", "A", 0777);
  for (ModeCase const &m : modes) {
    RunResult r = run({"-m", m.mode_text, "a", "b"});
    EXPECT_EQ(r.status, 0) << m.mode_text << ": " << r.err;
    EXPECT_EQ(lstat_of("b").st_mode & 07777, m.mode) << m.mode_text;
  }
}

} // namespace
