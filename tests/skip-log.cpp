// Records each skipped test of the process with its reason, one line appended to the file
// that the environment variable VANTLE_SKIP_LOG names, else to the build tree's record
// VANTLE_DEFAULT_SKIP_LOG, so that ctest can list them after its summary
// (tests/skip-reasons): ctest itself shows no output of a test that skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

class SkipLog : public ::testing::EmptyTestEventListener {
  // The test's name is kept when it starts: while a result is reported GoogleTest holds the
  // lock that asking for the current test would take again.
  void OnTestStart(::testing::TestInfo const &test) override {
    name_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(::testing::TestInfo const &) override { name_ = "(outside a test)"; }
  void OnTestPartResult(::testing::TestPartResult const &result) override {
    if (!result.skipped())
      return;
    std::string line = name_;
    std::string reason = result.message();
    // The reason on one line, as the listing shows it.
    for (char &c : reason)
      if (c == '\n')
        c = ' ';
    line += "\t" + reason + "\n";
    // One write of an appending descriptor, so that tests run at once do not mix lines.
    char const *log = getenv("VANTLE_SKIP_LOG");
    if (log == nullptr || log[0] == '\0')
      log = VANTLE_DEFAULT_SKIP_LOG;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return;
    ssize_t const written = write(fd, line.data(), line.size());
    static_cast<void>(written);
    close(fd);
  }

  std::string name_ = "(outside a test)";
};

// Registered before main, so that every test binary that links this file records its skips.
bool const registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLog);
  return true;
}();

} // namespace
