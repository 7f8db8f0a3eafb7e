// Which locale a run loads, and when: only the categories the program uses, none for a run
// that writes no text, and the message locale for every text, the option parser's too.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace {

class Locale : public E2E {
protected:
  void SetUp() override {
    E2E::SetUp();
    NEEDS_TRACING("see which locale files are read");
  }
  // Runs the program under strace with OPTIONS, the trace written to trace.txt; returns the
  // exit status. The leak checker of a sanitized build cannot run under a tracer.
  int traced(std::string const &options, std::string const &args, std::string const &env) {
    return shell("env " + env + " ASAN_OPTIONS=detect_leaks=0 strace -f -o trace.txt " + options +
                 " " VANTLE_PROGRAM " " + args + " 2>traced.err");
  }
  // The number of lines of trace.txt that match the extended regular expression RE.
  int trace_lines(std::string const &re) {
    shell("grep -cE '" + re + "' trace.txt > count.txt");
    return std::stoi(read_file("count.txt"));
  }
};

TEST_F(Locale, start_up_loads_only_the_character_type_and_message_locales) {
  write_file("f", "x");
  ASSERT_EQ(traced("-e trace=open,openat", "'nope' f", "LC_ALL= LANG=C.UTF-8"), 1);
  EXPECT_EQ(trace_lines("LC_(ADDRESS|COLLATE|IDENTIFICATION|MEASUREMENT|MONETARY|NAME|NUMERIC|"
                        "PAPER|TELEPHONE|TIME)"),
            0);
  // The categories it does use still come from the environment.
  RunResult r = run({"nope\tx", "b"}, {.env = {"LC_ALL=", "LANG=C.UTF-8"}});
  EXPECT_EQ(r.err, prefix + "cannot stat \u2018nope\\tx\u2019: No such file or directory\n");
  r = run({"nope", "b"}, {.env = {"LC_ALL=", "LANG=C", "LC_CTYPE=C.UTF-8"}});
  EXPECT_EQ(r.err, prefix + "cannot stat \u2018nope\u2019: No such file or directory\n");
  r = run({"nope", "b"}, {.env = {"LC_ALL=", "LANG=C.UTF-8", "LC_CTYPE=C"}});
  EXPECT_EQ(r.err, prefix + "cannot stat 'nope': No such file or directory\n");
}

TEST_F(Locale, system_error_texts_follow_the_message_locale) {
  RunResult r = run({"nope", "b"}, {.env = {"LC_ALL=", "LANG=de_DE.UTF-8"}});
  if (r.err.find("No such file") != std::string::npos)
    GTEST_SKIP() << "the de_DE.UTF-8 locale or its system messages are not installed";
  EXPECT_EQ(r.err,
            prefix + "cannot stat \u2018nope\u2019: Datei oder Verzeichnis nicht gefunden\n");
  // The message category alone decides, not the others.
  r = run({"nope", "b"}, {.env = {"LC_ALL=", "LANG=C", "LC_MESSAGES=de_DE.UTF-8"}});
  EXPECT_EQ(r.err, prefix + "cannot stat 'nope': Datei oder Verzeichnis nicht gefunden\n");
}

TEST_F(Locale, run_that_writes_no_text_reads_no_locale) {
  write_file("f", "x");
  ASSERT_EQ(traced("-e trace=open,openat", "f g", "LC_ALL= LANG=C.UTF-8"), 0);
  EXPECT_EQ(trace_lines("locale"), 0);
  // The first text loads the locale, and the marks of its encoding are used.
  RunResult r = run({"-v", "f", "h"}, {.env = {"LC_ALL=", "LANG=C.UTF-8"}});
  EXPECT_EQ(r.out, "\u2018f\u2019 -> \u2018h\u2019\n");
}

TEST_F(Locale, option_parser_diagnostics_follow_the_message_locale) {
  RunResult probe = run({"nope", "b"}, {.env = {"LC_ALL=", "LANG=de_DE.UTF-8"}});
  if (probe.err.find("No such file") != std::string::npos)
    GTEST_SKIP() << "the de_DE.UTF-8 locale or its system messages are not installed";
  // The parser prints before any text of the program's own could load the locale.
  RunResult c = run({"--bogus"}, {.env = {"LC_ALL=", "LANG=C"}});
  RunResult de = run({"--bogus"}, {.env = {"LC_ALL=", "LANG=de_DE.UTF-8"}});
  std::string const c_line = c.err.substr(0, c.err.find('\n'));
  std::string const de_line = de.err.substr(0, de.err.find('\n'));
  EXPECT_EQ(c_line, prefix + "unrecognized option '--bogus'");
  EXPECT_NE(de_line, c_line);
  EXPECT_NE(de_line.find("--bogus"), std::string::npos);
  EXPECT_EQ(de.status, 1);
}

// A failure's report ends with the error that really happened, in every locale: loading
// the locale for the first text of a run looks for files that may not exist, and that must
// not change what the report says.
struct ReportCase {
  char const *name;
  char const *setup;             // shell commands that make the files of the run
  std::vector<std::string> args; // the run
  std::vector<std::string> env;  // faults for the shim; empty runs without it
  int errnum;                    // what the failing call gave
  std::string c_line;            // the first diagnostic in the C locale
};

ReportCase const report_cases[] = {
    {"leading_directory_is_a_file",
     "printf x > src; : > f",
     {"-D", "-T", "src", "f/y/file"},
     {},
     ENOTDIR,
     "cannot create directory f: Not a directory"},
    {"missing_source",
     "true",
     {"nope", "dst"},
     {},
     ENOENT,
     "cannot stat 'nope': No such file or directory"},
    {"missing_target_directory",
     "printf x > src",
     {"-t", "no/such", "src"},
     {},
     ENOENT,
     "failed to access 'no/such': No such file or directory"},
    {"directory_under_a_file",
     ": > f",
     {"-d", "f/sub"},
     {},
     ENOTDIR,
     "cannot create directory 'f': Not a directory"},
    {"unreadable_source",
     "true",
     {"/proc/self/mem", "dst"},
     {},
     EIO,
     "error reading '/proc/self/mem': Input/output error"},
    {"strip_program_missing",
     "printf x > src",
     {"-s", "--strip-program=/nonexistent/strip", "src", "dst"},
     {},
     ENOENT,
     "cannot run /nonexistent/strip: No such file or directory"},
    {"fork_refused",
     "printf x > src",
     {"-s", "--strip-program=/bin/true", "src", "dst"},
     {"VANTLE_SHIM_FORK_FAIL=11"},
     EAGAIN,
     "fork system call failed: Resource temporarily unavailable"},
};

class Reports : public E2E, public ::testing::WithParamInterface<char const *> {};

TEST_P(Reports, end_with_the_error_that_happened) {
  char const *const locale = GetParam();
  if (!have_locale(locale))
    GTEST_SKIP() << "the " << locale << " locale is not installed";
  // The catalogues of the build tree, so that the messages are translated where they can be.
  RunOptions base = {.env = {std::string("LC_ALL=") + locale}, .program = VANTLE_BUILDTREE_PROGRAM};
  std::string const c = std::string(locale) == "C" ? "C" : "";
  for (ReportCase const &k : report_cases) {
    std::string const sub = k.name;
    make_dir(sub);
    ASSERT_EQ(shell("cd " + sub + " && { " + k.setup + "; }"), 0) << k.name;
    RunOptions opts = k.env.empty() ? base : with_faults(k.env, base);
    if (!k.env.empty())
      opts.env.push_back(base.env[0]);
    opts.cwd = sub;
    RunResult r = run(k.args, opts);
    EXPECT_EQ(r.status, 1) << k.name << ": " << r.err;
    std::string const first = r.err.substr(0, r.err.find('\n'));
    if (!c.empty()) {
      EXPECT_EQ(first, prefix + k.c_line) << k.name;
    } else {
      std::string const tail = ": " + error_text(k.errnum, locale);
      EXPECT_TRUE(first.size() > tail.size() &&
                  first.compare(first.size() - tail.size(), tail.size(), tail) == 0)
          << k.name << ": " << first << "\n  should end with " << tail;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Locale, Reports, ::testing::Values("C", "C.UTF-8", "de_DE.UTF-8"),
                         [](auto const &info) {
                           std::string name = info.param;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return name;
                         });

} // namespace
