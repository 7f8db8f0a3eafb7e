// The diagnostics routine, the program name and the closing of the standard streams at exit.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "diagnostics.h"
#include "test-support.h"

namespace {

// Runs BODY as the program "prog" in a child whose standard output is OUT_FD (-1: closed);
// returns the child's exit status (-1 when a signal ended it) and what it wrote to
// standard error.
template <typename F> std::pair<int, std::string> as_program(int out_fd, F body) {
  test_support::Child child(
      [&] {
        if (out_fd < 0)
          close(1);
        else
          dup2(out_fd, 1);
        set_program_name("prog");
        body();
      },
      test_support::ChildStderr::CAPTURE);
  test_support::ChildEnd end = child.end();
  return {end.status, std::move(end.err)};
}

TEST(Error, one_line_with_or_without_the_system_text) {
  auto [status, err] = as_program(-1, [] {
    error(0, 0, "plain %d", 1);
    error(0, ENOENT, "with %s", "errno");
    error(3, EACCES, "fatal");
    error(0, 0, "never");
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(err, "prog: plain 1\nprog: with errno: No such file or directory\n"
                 "prog: fatal: Permission denied\n");
}

TEST(Error, flushes_pending_output_first) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  auto [status, err] = as_program(pipefd[1], [] {
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    fputs("pending", stdout);
    error(0, 0, "diag");
    // Nothing may be written after the diagnostic: the check below sees it all.
    _exit(0);
  });
  close(pipefd[1]);
  char buf[64];
  ssize_t n = read(pipefd[0], buf, sizeof buf);
  close(pipefd[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "pending");
  EXPECT_EQ(err, "prog: diag\n");
}

TEST(CloseStdout, write_error_on_a_full_device) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto [status, err] = as_program(full, [] {
    atexit(close_stdin);
    fputs("lost", stdout);
  });
  close(full);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "prog: write error: No space left on device\n");
}

TEST(CloseStdout, closed_output_with_nothing_pending_is_success) {
  auto [status, err] = as_program(-1, [] {
    atexit(close_stdin);
    error(0, 0, "still reported");
    exit(4);
  });
  EXPECT_EQ(status, 4);
  EXPECT_EQ(err, "prog: still reported\n");
}

TEST(CloseStdout, earlier_error_indicator_gives_a_line_without_system_text) {
  int devnull = open("/dev/null", O_WRONLY);
  auto [status, err] = as_program(devnull, [] {
    atexit(close_stdin);
    // Reading from an output-only stream sets its error indicator.
    fgetc(stdout);
  });
  close(devnull);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "prog: write error\n");
}

TEST(CloseStream, reports_pending_output_on_a_closed_descriptor) {
  int fd = open("/dev/null", O_WRONLY);
  FILE *f = fdopen(fd, "w");
  ASSERT_NE(f, nullptr);
  fputs("pending", f);
  close(fd);
  errno = 0;
  EXPECT_EQ(close_stream(f), EOF);
  EXPECT_EQ(errno, EBADF);
}

TEST(CloseStdin, seekable_input_gets_back_what_was_read_ahead) {
  std::string name = test_support::temp_dir() + "/diagnostics_test.XXXXXX";
  int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "line one\nline two\n", 18), 18);
  lseek(fd, 0, SEEK_SET);
  int offset_pipe[2];
  ASSERT_EQ(pipe(offset_pipe), 0);
  auto [status, err] = as_program(-1, [&] {
    dup2(fd, 0);
    // The descriptor is shared with the test: after close_stdin has run (handlers run in
    // reverse order of registration), report where the shared offset is.
    static int saved_dup;
    static int saved_pipe;
    saved_dup = fcntl(0, F_DUPFD, 10);
    saved_pipe = offset_pipe[1];
    atexit([] {
      off_t off = lseek(saved_dup, 0, SEEK_CUR);
      if (write(saved_pipe, &off, sizeof off) != sizeof off)
        _exit(9);
    });
    atexit(close_stdin);
    char line[32];
    if (fgets(line, sizeof line, stdin) == nullptr)
      _exit(8);
  });
  close(offset_pipe[1]);
  off_t off = -1;
  ASSERT_EQ(read(offset_pipe[0], &off, sizeof off), static_cast<ssize_t>(sizeof off));
  close(offset_pipe[0]);
  close(fd);
  unlink(name.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(off, 9);
}

} // namespace

namespace {

TEST(Error, fatal_status_runs_the_at_exit_routine) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto [status, err] = as_program(full, [] {
    atexit(close_stdin);
    fputs("pending", stdout);
    error(2, 0, "fatal");
  });
  close(full);
  // The diagnostic flushed the pending output first, which failed; the at-exit routine
  // reports that and ends with its own status.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "prog: fatal\nprog: write error\n");
}

// ---- Output held back ----

// In the child, standard output goes where standard error goes, so that ERR shows the
// order of the two as a log does.
void one_stream() {
  dup2(2, 1);
  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

TEST(HeldOutput, records_are_passed_on_in_their_order_whatever_order_they_were_filled_in) {
  auto [status, err] = as_program(-1, [] {
    one_stream();
    held_output lanes[3];
    {
      output_hold hold(lanes, 3);
      hold.select(2);
      say("two %s\n", "out");
      hold.select(0);
      error(0, ENOENT, "zero %d", 0);
      hold.select(2);
      error(0, 0, "two err");
      hold.select(0);
      say("zero out\n");
      say("and more\n");
    }
    say("before\n");
    for (held_output &l : lanes)
      l.pass_on();
    say("after\n");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "before\nprog: zero 0: No such file or directory\nzero out\nand more\n"
                 "two out\nprog: two err\nafter\n");
}

TEST(HeldOutput, an_inner_hold_passes_on_into_the_outer_one_and_can_forget) {
  auto [status, err] = as_program(-1, [] {
    one_stream();
    held_output outer[2];
    {
      output_hold hold(outer, 2);
      hold.select(1);
      say("one\n");
      {
        held_output kept, dropped;
        {
          output_hold inner(&kept);
          error(0, 0, "kept");
        }
        {
          output_hold inner(&dropped);
          error(0, 0, "dropped");
        }
        dropped.forget();
        EXPECT_TRUE(dropped.empty());
        hold.select(0);
        // What goes out of scope is passed on, to the hold in force.
      }
      say("zero\n");
    }
    EXPECT_FALSE(outer[0].empty());
    outer[0].pass_on();
    outer[1].pass_on();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "prog: kept\nzero\none\n");
}

TEST(HeldOutput, fatal_error_writes_what_is_held_first) {
  auto [status, err] = as_program(-1, [] {
    one_stream();
    held_output outer[2];
    output_hold hold(outer, 2);
    hold.select(1);
    error(0, 0, "second operand");
    hold.select(0);
    say("first operand\n");
    held_output inner_lines;
    output_hold inner(&inner_lines);
    error(0, EIO, "inner");
    error(5, 0, "fatal");
  });
  EXPECT_EQ(status, 5);
  EXPECT_EQ(err, "first operand\nprog: inner: Input/output error\nprog: second operand\n"
                 "prog: fatal\n");
}

TEST(ProgramName, is_the_whole_argv0_unless_it_lies_in_a_libs_directory) {
  struct {
    char const *argv0;
    char const *name;
  } const cases[] = {
      {"vantle", "vantle"},
      {"/usr/bin/vantle", "/usr/bin/vantle"},
      {"./build/.libs/lt-vantle", "vantle"},
      {"/.libs/lt-vantle", "vantle"},
      {"dir/.libs/vantle", "vantle"},
      {".libs/lt-vantle", ".libs/lt-vantle"}, // six characters before the base name
      {"dir/libs/lt-vantle", "dir/libs/lt-vantle"},
      {"dir/.libs/", ""},
  };
  char const *const saved = program_name;
  for (auto const &c : cases) {
    set_program_name(c.argv0);
    EXPECT_STREQ(program_name, c.name) << c.argv0;
  }
  program_name = saved;
}

TEST(AssertionDeathTest, failure_names_the_module_and_the_condition_then_aborts) {
  int const two = 2;
  EXPECT_EXIT(affirm("lib/example", two == 3), testing::KilledBySignal(SIGABRT),
              "^lib/example: Assertion `two == 3' failed\\.\n$");
  EXPECT_EXIT(affirm_text("src/example", two < 0, "two < 0 (as written)"),
              testing::KilledBySignal(SIGABRT),
              "^src/example: Assertion `two < 0 \\(as written\\)' failed\\.\n$");
  // A condition that holds writes nothing and goes on.
  affirm("lib/example", two == 2);
}

TEST(ProgramNameDeathTest, null_argv0_aborts_with_the_fixed_text) {
  EXPECT_DEATH(set_program_name(nullptr),
               "^A NULL argv\\[0\\] was passed through an exec system call\\.\n");
}

} // namespace
