// What the directory form costs the kernel: the calls one run makes once its options are
// read, so that a change cannot quietly add one.
#include "harness.h"

#include <cstdlib>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED_PROGRAM 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED_PROGRAM 1
#endif
#endif

namespace {

class DirectoryCost : public E2E {
protected:
  std::vector<std::string> calls_of(std::string const &args);
};

// The calls of `vantle ARGS` after start-up (from the setting of the creation mask to the
// closing of the standard streams), each as its name and first quoted argument.
std::vector<std::string> DirectoryCost::calls_of(std::string const &args) {
  std::string const trace = path("trace");
  std::string const command = "env -i PATH=/usr/bin:/bin LC_ALL=C strace -qq -o " + trace +
                              " " VANTLE_PROGRAM " " + args + " >/dev/null 2>&1";
  EXPECT_EQ(shell(command), 0) << args;
  std::istringstream lines(read_file("trace"));
  unlink(trace.c_str());
  std::vector<std::string> calls;
  bool started = false;
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find('('));
    // Older tracers know the change of mode with flags by its number alone.
    if (name == "syscall_0x1c4")
      name = "fchmodat2";
    if (!started) {
      started = name == "umask";
      continue;
    }
    if (line.rfind("close(0)", 0) == 0 || name == "exit_group")
      break;
    std::string call = name;
    size_t const open_quote = line.find('"');
    if (open_quote != std::string::npos && open_quote < line.find(')'))
      call += " " + line.substr(open_quote, line.find('"', open_quote + 1) - open_quote + 1);
    // A file made with no name in a directory is no look at the directory itself.
    if (line.find("O_TMPFILE") != std::string::npos)
      call += " (unnamed)";
    calls.push_back(call);
  }
  return calls;
}

TEST_F(DirectoryCost, each_new_directory_costs_one_mkdir_once_its_parent_is_known) {
  NEEDS_TRACING("count the calls");
#ifdef SANITIZED_PROGRAM
  GTEST_SKIP() << "needs a program without the sanitizers, whose run-time makes calls of its own";
#endif
  make_dir("p");
  struct {
    std::string args;
    std::vector<std::string> calls;
  } const cases[] = {
      // What mkdir gives in a parent is seen once, by the first directory made there.
      {"-d NEW", {"mkdirat \"NEW\"", "newfstatat \"NEW\"", "geteuid"}},
      {"-d a b c",
       {"mkdirat \"a\"", "newfstatat \"a\"", "geteuid", "mkdirat \"b\"", "mkdirat \"c\""}},
      // A parent is opened once, by the walk that finds it, and serves every operand in it.
      {"-d -m 700 p/x p/y",
       {"mkdirat \"p\"", "openat \"p\"", "mkdirat \"x\"", "newfstatat \"x\"", "geteuid",
        "mkdirat \"y\"", "close"}},
      // A new ancestor is opened without following a link put in its place.
      {"-d n/m",
       {"mkdirat \"n\"", "openat \"n\"", "mkdirat \"m\"", "newfstatat \"m\"", "geteuid", "close"}},
      // A bit mkdir does not give for sure: the new directory is adjusted through a
      // descriptor of its own, once it is seen to be this process's own.
      {"-d -m 1777 t",
       {"mkdirat \"t\"", "openat \"t\"", "newfstatat \"\"", "geteuid", "fchmodat2", "close"}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(calls_of(c.args), c.calls);
  }
}

TEST_F(DirectoryCost, existing_directory_as_asked_costs_a_failed_mkdir_and_one_look) {
  NEEDS_TRACING("count the calls");
#ifdef SANITIZED_PROGRAM
  GTEST_SKIP() << "needs a program without the sanitizers, whose run-time makes calls of its own";
#endif
  make_dir("p", 0755);
  make_dir("q", 0755);
  make_dir("p/r", 0700);
  make_symlink("p", "link");
  struct {
    std::string args;
    std::vector<std::string> calls;
  } const cases[] = {
      {"-d p q", {"mkdirat \"p\"", "newfstatat \"p\"", "mkdirat \"q\"", "newfstatat \"q\""}},
      // A link the user named is followed.
      {"-d link", {"mkdirat \"link\"", "newfstatat \"link\""}},
      {"-d -m 700 p/r",
       {"mkdirat \"p\"", "openat \"p\"", "mkdirat \"r\"", "newfstatat \"r\"", "close"}},
      // Only a directory that is not as asked is opened, by a descriptor that needs no
      // permission to read it, and adjusted through it.
      {"-d -m 750 q",
       {"mkdirat \"q\"", "newfstatat \"q\"", "openat \"q\"", "newfstatat \"\"", "fchmodat2",
        "close"}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(calls_of(c.args), c.calls);
  }
  EXPECT_EQ(lstat_of("q").st_mode, S_IFDIR | 0750u);
  EXPECT_EQ(lstat_of("p").st_mode, S_IFDIR | 0755u);
}

TEST_F(DirectoryCost, existing_leading_directories_are_neither_made_nor_entered) {
  NEEDS_TRACING("count the calls");
#ifdef SANITIZED_PROGRAM
  GTEST_SKIP() << "needs a program without the sanitizers, whose run-time makes calls of its own";
#endif
  write_file("src", "S");
  make_dir("p");
  make_dir("p/q");
  for (std::string const &to : std::vector<std::string>{"p/q/file", path("p/q/abs"), "top"}) {
    SCOPED_TRACE(to);
    std::vector<std::string> walk;
    for (auto const &call : calls_of("-D src " + to))
      if (call.rfind("mkdir", 0) == 0 || call.find("chdir") != std::string::npos ||
          call == "openat \".\"")
        walk.push_back(call);
    EXPECT_EQ(walk, std::vector<std::string>{});
    EXPECT_EQ(read_file(to[0] == '/' ? to.substr(dir().size() + 1) : to), "S");
  }
}

} // namespace
