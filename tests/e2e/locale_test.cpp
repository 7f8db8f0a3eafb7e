// Which locale a run loads, and when: only the categories the program uses, none for a run
// that writes no text, and the message locale for every text, the option parser's too.
#include "harness.h"

#include <string>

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

} // namespace
