// Running the built program in a fresh scratch directory and looking at what it did.
#pragma once

#include <gtest/gtest.h>

#include "../needs.h"
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

// A sanitized build's run-time reads /proc and makes system calls of its own, which tests
// of the program's own calls must not count or break.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// The whole content of the file NAME; empty when it cannot be read.
std::string slurp(std::string const &name);

struct RunResult {
  int status; // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Extra NAME=VALUE entries; the base environment is PATH=/usr/bin:/bin and LC_ALL=C.
  std::vector<std::string> env;
  bool as_nobody = false;       // run with the user and group IDs of nobody (65534)
  bool stdout_full = false;     // standard output is /dev/full
  bool stdout_closed = false;   // descriptor 1 is closed
  bool one_stream = false;      // standard error goes where standard output goes, so that OUT
                                // holds both as a log of the run shows them (ERR is empty)
  bool sigchld_ignored = false; // started with SIGCHLD ignored, as some callers do
  long file_size_limit = -1;    // bytes a file may grow to (SIGXFSZ ignored); -1: no limit
  long process_limit = -1;      // processes the user may have; -1: no limit
  std::string argv0 = "vantle";
  std::string cwd; // relative to the scratch directory; empty means the scratch directory
  // The program to run; empty means the built program. VANTLE_BUILDTREE_PROGRAM is the
  // copy that reads the catalogues of the build tree.
  std::string program;
};

// Whether the machine has the locale NAME ("C" always).
bool have_locale(char const *name);

// The system's text for ERRNUM as a program running in the locale NAME reports it, as
// ": TEXT" ends its diagnostics; the C text when the machine lacks that locale.
std::string error_text(int errnum, char const *locale);

// Run options that load the fault shim (tests/shim/preload.cpp), armed by the NAME=VALUE
// entries in FAULTS.
RunOptions with_faults(std::vector<std::string> faults, RunOptions opts = {});

// A companion process of one test: BODY runs in a child whose standard streams are /dev/null
// and which is killed when the test process dies; the destructor kills and reaps it, so it
// neither outlives the test nor holds the test runner's output pipe, whatever fails.
class Companion {
public:
  explicit Companion(std::function<void()> const &body);
  ~Companion();
  Companion(Companion const &) = delete;
  Companion &operator=(Companion const &) = delete;

private:
  pid_t pid_;
};

// A fresh scratch directory per test, the current working directory of every run.
class E2E : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program with ARGS (without argv[0]) in the scratch directory.
  RunResult run(std::vector<std::string> const &args, RunOptions const &opts = {});

  // The scratch directory's absolute name, and NAME inside it.
  std::string const &dir() const { return dir_; }
  std::string path(std::string const &name) const { return dir_ + "/" + name; }

  void write_file(std::string const &name, std::string const &content, mode_t mode = 0644);
  std::string read_file(std::string const &name);
  void make_dir(std::string const &name, mode_t mode = 0755);
  void make_symlink(std::string const &target, std::string const &name);
  bool exists(std::string const &name);
  struct stat lstat_of(std::string const &name);
  // The names starting with "." in the directory NAME of the scratch directory ("." for
  // itself), other than "." and "..": hidden files left beside a destination.
  std::vector<std::string> hidden_entries(std::string const &name = ".");
  // Runs a shell command line in the scratch directory, without LD_PRELOAD; returns its exit
  // status.
  int shell(std::string const &command);

private:
  std::string dir_;
};

// The program's diagnostic prefix as the harness invokes it.
inline std::string const prefix = "vantle: ";
inline std::string const try_help = "Try 'vantle --help' for more information.\n";
