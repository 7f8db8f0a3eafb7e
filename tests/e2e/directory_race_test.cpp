// Several runs making overlapping trees at once: each finds the others' directories in its
// way and must take them as its own.
#include "harness.h"

#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>

namespace {

// Starts several processes of the program at once in one directory tree, waits for them all, and
// then checks the tree they left. Each test builds the argument lists and a check, and race()
// repeats the cycle: start() spawns each run, the runs are reaped, the check inspects the result,
// and the tree is emptied. The test must make t beforehand, and must pass path("t") as the
// directory, because the reset between rounds names t itself.
class DirectoryRace : public E2E {
protected:
  void race(std::string const &dir, std::vector<std::vector<std::string>> const &runs, int rounds,
            std::function<void()> const &check);
};

struct Started {
  pid_t pid;
  std::string err_name;
};

// Starts the program with ARGS in DIR, standard error going to ERR_NAME.
Started start(std::string const &dir, std::vector<std::string> const &args,
              std::string const &err_name) {
  // The array holds pointers into the caller's strings, so ARGS must stay alive until posix_spawn
  // has returned.
  std::vector<char *> argv = {const_cast<char *>("vantle")};
  for (auto const &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  char path_entry[] = "PATH=/usr/bin:/bin", locale_entry[] = "LC_ALL=C";
  char *envp[] = {path_entry, locale_entry, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they are added, so the test's own working
  // directory stays as it is, and a relative ERR_NAME would be opened inside DIR.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, VANTLE_PROGRAM, &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  return {pid, err_name};
}

// Runs every argument list of RUNS at once in DIR, ROUNDS times over a fresh tree; each
// run must succeed in silence.
void DirectoryRace::race(std::string const &dir, std::vector<std::vector<std::string>> const &runs,
                         int rounds, std::function<void()> const &check) {
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every run is started before the first is waited for; waiting inside the first loop would run
    // them one after another, with no race.
    std::vector<Started> started;
    for (size_t i = 0; i < runs.size(); i++)
      started.push_back(start(dir, runs[i], dir + "/../err" + std::to_string(i)));
    for (size_t i = 0; i < started.size(); i++) {
      int status = -1;
      ASSERT_EQ(waitpid(started[i].pid, &status, 0), started[i].pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << i;
      // The file was opened as DIR/../err0 and so on, which is err0 beside t, outside the tree
      // under test.
      EXPECT_EQ(read_file("err" + std::to_string(i)), "") << "run " << i;
      unlink(started[i].err_name.c_str());
    }
    check();
    // Without an empty tree, later rounds would find every directory already made and race for
    // nothing.
    ASSERT_EQ(shell("rm -rf t && mkdir t"), 0);
  }
}

TEST_F(DirectoryRace, overlapping_directory_runs_all_succeed) {
  NEEDS_CHOWN("give the directories away");
  make_dir("t");
  struct {
    std::vector<std::string> options;
    mode_t mode;
    uid_t owner;
  } const cases[] = {
      {{"-m", "750"}, 0750, 0},
      // Made with no group or other bits first, then given away.
      {{"-o", "65534", "-m", "2770"}, 02770, 65534},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.options[1]);
    std::vector<std::vector<std::string>> runs;
    for (int k = 0; k < 6; k++) {
      std::string const own = std::to_string(k);
      std::vector<std::string> args = {"-d"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      // Run 2, for example, asks for a/b/c/2/x and a/b/d/2 alone, but competes with the other five
      // for the last three directories and for the ancestors of all.
      for (std::string const &o : std::vector<std::string>{
               "a/b/c/" + own + "/x", "a/b/d/" + own, "a/b/c/shared", "a/e/f/g", path("t/a/b/abs")})
        args.push_back(o);
      runs.push_back(args);
    }
    race(path("t"), runs, 15, [&] {
      // The mode and owner options apply to the named directories only; these ancestors must come
      // out as 0755 and owned by root, whichever run made them.
      for (char const *ancestor : {"a", "a/b", "a/b/c", "a/b/d", "a/e", "a/e/f"}) {
        struct stat const st = lstat_of(std::string("t/") + ancestor);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0755) << ancestor;
        EXPECT_EQ(st.st_uid, 0u) << ancestor;
      }
      std::vector<std::string> made = {"a/b/c/shared", "a/e/f/g", "a/b/abs"};
      for (int k = 0; k < 6; k++) {
        made.push_back("a/b/c/" + std::to_string(k) + "/x");
        made.push_back("a/b/d/" + std::to_string(k));
      }
      for (auto const &m : made) {
        struct stat const st = lstat_of("t/" + m);
        // The whole mode is compared, so the set-group-ID bit of 2770 must be there too.
        EXPECT_EQ(st.st_mode, S_IFDIR | c.mode) << m;
        EXPECT_EQ(st.st_uid, c.owner) << m;
      }
    });
  }
}

TEST_F(DirectoryRace, overlapping_leading_directories_all_succeed) {
  make_dir("t");
  write_file("src", "S");
  std::vector<std::vector<std::string>> runs;
  for (int k = 0; k < 6; k++) {
    std::string const own = std::to_string(k);
    // The source path is absolute because the runs work inside t; src lies beside t and so
    // outlives each reset.
    runs.push_back({"-D", "-m", "640", path("src"), "a/b/" + own + "/file"});
    // Each run writes a file name of its own, so the twelve runs contend for directories, not
    // files.
    runs.push_back({"-D", "-m", "640", path("src"), "a/b/shared/file" + own});
  }
  race(path("t"), runs, 15, [&] {
    for (char const *d : {"a", "a/b", "a/b/shared"})
      EXPECT_EQ(lstat_of(std::string("t/") + d).st_mode, S_IFDIR | 0755) << d;
    for (int k = 0; k < 6; k++) {
      std::string const own = std::to_string(k);
      for (std::string const &f :
           std::vector<std::string>{"a/b/" + own + "/file", "a/b/shared/file" + own}) {
        EXPECT_EQ(lstat_of("t/" + f).st_mode, S_IFREG | 0640) << f;
        EXPECT_EQ(read_file("t/" + f), "S") << f;
      }
    }
  });
}

} // namespace
