/*
 * Checks that a record of the working directory moves the process into a directory, brings it back
 * and reports what went wrong, using real directories in a scratch tree. The fixture makes the
 * tree and starts each test inside it, so relative operands resolve there. Tests that need lost
 * permissions or a full descriptor table work in a forked child, whose exit status carries the
 * verdict back. The driver tests hand savewd_process_files an action and a probe structure; the
 * action notes what it saw before it moves. In the forking group the actions run in several
 * processes, so their notes travel through a pipe.
 */
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "diagnostics.h"
#include "needs.h"
#include "savewd.h"
#include "test-support.h"

namespace {

using test_support::become_nobody;
using test_support::capture_stderr;
using test_support::make_scratch_dir;
using test_support::nobody_id;
using test_support::read_all;
using test_support::remove_tree;
using test_support::same_file;

// F_GETFD merely asks for the descriptor's flags, so the test disturbs nothing and fails once the
// number has been closed.
bool descriptor_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Runs BODY in a child process as nobody; returns the child's wait status. BODY's result
// becomes the exit status, so a failed check inside reports its own number.
int run_as_nobody(std::function<int()> const &body) {
  // Buffered text would be copied into the child by the fork, and a body that flushes stdout would
  // write it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test program, so a body
  // that prints must flush for itself. The status 99 stands for a failed switch of user.
  if (pid == 0)
    _exit(become_nobody() ? body() : 99);
  // If waitpid fails this stays -1, which on Linux reads neither as a normal exit nor as a death
  // by signal, so the callers' checks fail.
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// Inside a forked child: fails with the line number of the first broken condition.
#define CHILD_CHECK(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "child check failed: %s\n", #cond);                                          \
      return __LINE__ % 200 + 1;                                                                   \
    }                                                                                              \
  } while (0)

class Savewd : public ::testing::Test {
protected:
  void SetUp() override {
    // Opened before the test moves anywhere: a descriptor still leads back to the starting
    // directory whatever the test does to the working directory.
    start_fd = open(".", O_RDONLY);
    ASSERT_LE(0, start_fd);
    root = make_scratch_dir("savewd_test.");
    ASSERT_FALSE(root.empty());
    // Readable by nobody, as in an ordinary shared directory.
    ASSERT_EQ(0, chmod(root.c_str(), 0755));
    // Tests go on using path() after this and after later moves, so root has to be an absolute
    // name.
    ASSERT_EQ(0, chdir(root.c_str()));
  }
  void TearDown() override {
    // Leaves the scratch tree before it is removed. The assertion returns on failure, and the tree
    // is then left in place.
    ASSERT_EQ(0, fchdir(start_fd));
    close(start_fd);
    if (!root.empty())
      remove_tree(root);
  }
  std::string path(std::string const &rel) const { return root + "/" + rel; }
  // Names are created in the order given, so a parent must come before its children, as "w" before
  // "w/s1".
  void make_dirs(std::initializer_list<char const *> names, mode_t mode = 0755) {
    for (char const *name : names) {
      ASSERT_EQ(0, mkdir(path(name).c_str(), 0700));
      // A separate chmod sets the exact mode, because mkdir filters its mode through the umask:
      // with umask 077, a request for 0755 would give 0700.
      ASSERT_EQ(0, chmod(path(name).c_str(), mode));
    }
  }

  int start_fd = -1;
  std::string root;
};

TEST_F(Savewd, opened_directory_is_handed_over_without_saving) {
  make_dirs({"d"});
  struct savewd wd;
  savewd_init(&wd);
  // The first element receives the descriptor or -1, the second the errno of a failed open.
  int open_result[2] = {-1, 0};
  EXPECT_EQ(0, savewd_chdir(&wd, "d", SAVEWD_NO_CHDIR_IF_OPENED, open_result));
  EXPECT_EQ(savewd::INITIAL_STATE, wd.state);
  EXPECT_TRUE(same_file(".", root.c_str()));
  // Descriptors 0 to 2 belong to the standard streams, so the one handed over must lie above them.
  ASSERT_LE(3, open_result[0]);
  struct stat by_fd, by_name;
  ASSERT_EQ(0, fstat(open_result[0], &by_fd));
  ASSERT_EQ(0, stat(path("d").c_str(), &by_name));
  EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
  // The descriptor belongs to the caller once it is handed over, so the test has to close it.
  close(open_result[0]);

  // Without the option the opened directory is entered, which saves the working directory.
  EXPECT_EQ(0, savewd_chdir(&wd, "d", 0, open_result));
  EXPECT_EQ(savewd::FD_POST_CHDIR_STATE, wd.state);
  EXPECT_TRUE(same_file(".", path("d").c_str()));
  EXPECT_LE(3, open_result[0]);
  close(open_result[0]);
  savewd_finish(&wd);
  EXPECT_EQ(savewd::FINAL_STATE, wd.state);
}

TEST_F(Savewd, change_saves_once_and_restore_returns) {
  make_dirs({"d", "e"});
  struct savewd wd;
  savewd_init(&wd);

  ASSERT_EQ(0, savewd_chdir(&wd, "d", 0, nullptr));
  EXPECT_EQ(savewd::FD_POST_CHDIR_STATE, wd.state);
  // Kept as a plain number so that later checks can tell whether the same descriptor is reused
  // and, after the finish, whether it was closed.
  int const saved_fd = wd.val.fd;
  EXPECT_LE(3, saved_fd);
  EXPECT_TRUE(same_file(".", path("d").c_str()));
  EXPECT_EQ(0, savewd_errno(&wd));

  // The 7 differs from the expected 0, so a restore that passed its second argument through as its
  // result would be noticed.
  EXPECT_EQ(0, savewd_restore(&wd, 7));
  // Back in the starting directory the record still holds the descriptor, ready for another
  // change.
  EXPECT_EQ(savewd::FD_STATE, wd.state);
  EXPECT_TRUE(same_file(".", root.c_str()));
  EXPECT_EQ(0, savewd_restore(&wd, 7)); // nothing left to undo

  // The second change reuses the saved descriptor.
  ASSERT_EQ(0, savewd_chdir(&wd, path("e").c_str(), 0, nullptr));
  EXPECT_EQ(savewd::FD_POST_CHDIR_STATE, wd.state);
  EXPECT_EQ(saved_fd, wd.val.fd);

  savewd_finish(&wd);
  EXPECT_EQ(savewd::FINAL_STATE, wd.state);
  EXPECT_FALSE(descriptor_is_open(saved_fd));
  EXPECT_TRUE(same_file(".", path("e").c_str())) << "finish leaves the directory alone";
}

TEST_F(Savewd, name_that_cannot_be_opened_is_not_entered) {
  make_dirs({"d"});
  // Creates an empty file and leaves nothing open. A failed open shows up too, because close(-1)
  // does not return 0.
  ASSERT_EQ(0, close(open(path("file").c_str(), O_CREAT | O_WRONLY, 0644)));
  struct {
    char const *name;
    int options;
    int errnum;
  } const cases[] = {
      {"missing", 0, ENOENT},
      {"missing", SAVEWD_NO_CHDIR_IF_OPENED, ENOENT},
      {"file/x", SAVEWD_EXPECT_READABLE, ENOTDIR},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    struct savewd wd;
    savewd_init(&wd);
    // Starts as zeros so that the -1 and the error number checked below must have been written by
    // the call.
    int open_result[2] = {0, 0};
    errno = 0;
    EXPECT_EQ(-1, savewd_chdir(&wd, c.name, c.options, open_result));
    EXPECT_EQ(c.errnum, errno);
    EXPECT_EQ(-1, open_result[0]);
    EXPECT_EQ(c.errnum, open_result[1]);
    // A name that fails to open leaves the record unused: there was no move, so there is nothing
    // to save or undo.
    EXPECT_EQ(savewd::INITIAL_STATE, wd.state);
    EXPECT_TRUE(same_file(".", root.c_str()));
    savewd_finish(&wd);
  }
}

TEST_F(Savewd, new_directory_is_never_entered_through_a_link) {
  make_dirs({"d"});
  ASSERT_EQ(0, symlink("d", path("l").c_str()));
  struct savewd wd;
  savewd_init(&wd);
  int open_result[2] = {0, 0};
  errno = 0;
  EXPECT_EQ(-1, savewd_chdir(&wd, "l", SAVEWD_NOFOLLOW | SAVEWD_NO_CHDIR_IF_OPENED, open_result));
  // The link is refused as if it were no directory, although the directory it points to exists.
  EXPECT_EQ(ENOTDIR, errno);
  EXPECT_EQ(-1, open_result[0]);
  errno = 0;
  EXPECT_EQ(-1, savewd_chdir(&wd, "l", SAVEWD_NOFOLLOW, nullptr));
  EXPECT_EQ(ENOTDIR, errno);
  EXPECT_TRUE(same_file(".", root.c_str()));
  // Without the option the link is followed, as a name the user gave may be.
  EXPECT_EQ(0, savewd_chdir(&wd, "l", 0, nullptr));
  EXPECT_TRUE(same_file(".", path("d").c_str()));
  // Needed before the next change, because "d" is a relative name and the process is now inside d.
  EXPECT_EQ(0, savewd_restore(&wd, 0));
  EXPECT_EQ(0, savewd_chdir(&wd, "d", SAVEWD_NOFOLLOW, nullptr));
  EXPECT_TRUE(same_file(".", path("d").c_str()));
  savewd_finish(&wd);
}

TEST_F(Savewd, epoch_changes_with_each_record_and_each_move) {
  make_dirs({"d"});
  // Read before savewd_init, because setting up a record must itself change the epoch. The tests
  // compare values only for equality, so the size of a step does not matter.
  unsigned long const before = savewd_epoch();
  struct savewd wd;
  savewd_init(&wd);
  unsigned long const start = savewd_epoch();
  EXPECT_NE(before, start);
  EXPECT_EQ(-1, savewd_chdir(&wd, "missing", 0, nullptr));
  EXPECT_EQ(start, savewd_epoch()) << "a failed change moves nothing";
  int open_result[2];
  ASSERT_EQ(0, savewd_chdir(&wd, "d", SAVEWD_NO_CHDIR_IF_OPENED, open_result));
  close(open_result[0]);
  EXPECT_EQ(start, savewd_epoch()) << "opened, not entered";
  ASSERT_EQ(0, savewd_chdir(&wd, "d", 0, nullptr));
  unsigned long const inside = savewd_epoch();
  EXPECT_NE(start, inside);
  ASSERT_EQ(0, savewd_restore(&wd, 0));
  EXPECT_NE(inside, savewd_epoch());
  // Taken after the restore that really moved, so the next restore, with nothing to undo, can be
  // held against it.
  unsigned long const back = savewd_epoch();
  ASSERT_EQ(0, savewd_restore(&wd, 0));
  EXPECT_EQ(back, savewd_epoch()) << "nothing to undo";
  savewd_finish(&wd);
}

TEST_F(Savewd, unreadable_directory_is_entered_by_name_unless_expected_readable) {
  NEEDS_OTHER_USER("become nobody");
  // Mode 0111 lets nobody enter the directory but not open it for reading. Root would get past
  // these bits, hence the change of user.
  make_dirs({"x"}, 0111);
  int status = run_as_nobody([&] {
    struct savewd wd;
    savewd_init(&wd);
    int open_result[2];
    CHILD_CHECK(savewd_chdir(&wd, "x", SAVEWD_EXPECT_READABLE, open_result) == -1);
    CHILD_CHECK(errno == EACCES && open_result[0] == -1);
    CHILD_CHECK(same_file(".", root.c_str()));

    // The directory cannot be opened, so despite the option it is entered by name and the call
    // returns 0. A caller must look at open_result[0] to learn which of the two happened.
    CHILD_CHECK(savewd_chdir(&wd, "x", SAVEWD_NO_CHDIR_IF_OPENED, open_result) == 0);
    CHILD_CHECK(open_result[0] == -1 && open_result[1] == EACCES);
    CHILD_CHECK(wd.state == savewd::FD_POST_CHDIR_STATE);
    CHILD_CHECK(same_file(".", path("x").c_str()));
    CHILD_CHECK(savewd_restore(&wd, 0) == 0);
    CHILD_CHECK(same_file(".", root.c_str()));

    // A directory just made is entered without read permission, and without a link.
    CHILD_CHECK(savewd_chdir(&wd, "x", SAVEWD_NOFOLLOW, nullptr) == 0);
    CHILD_CHECK(same_file(".", path("x").c_str()));
    CHILD_CHECK(savewd_restore(&wd, 0) == 0);
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Savewd, lost_working_directory_is_reported_by_restore) {
  NEEDS_OTHER_USER("become nobody");
  make_dirs({"start"}, 0700);
  // The child needs to own the directory, since it takes away the permissions itself with chmod
  // further down.
  ASSERT_EQ(0, chown(path("start").c_str(), nobody_id, nobody_id));

  // The saved directory cannot be entered again: fchdir fails and the descriptor goes.
  int status = run_as_nobody([&] {
    CHILD_CHECK(chdir(path("start").c_str()) == 0);
    struct savewd wd;
    savewd_init(&wd);
    CHILD_CHECK(savewd_chdir(&wd, "/", 0, nullptr) == 0);
    int const saved_fd = wd.val.fd;
    // The saved descriptor stays valid, but fchdir also needs search permission on the directory,
    // which mode 0 takes from its owner.
    CHILD_CHECK(chmod(path("start").c_str(), 0) == 0);
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EACCES);
    CHILD_CHECK(wd.state == savewd::ERROR_STATE && savewd_errno(&wd) == EACCES);
    CHILD_CHECK(!descriptor_is_open(saved_fd));
    // Cleared so that EACCES after the second restore must come from the error the record
    // remembers, not from the first call.
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EACCES);
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Savewd, failed_save_still_changes_directory) {
  make_dirs({"d"});
  // Without a free descriptor "." cannot be saved; the operand still goes on.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // CHILD_CHECK returns a number from the function around it, so the checks sit in a lambda
    // whose result becomes the exit status.
    int result = [&] {
      // Lowered in the child so that neither the limit nor the filled descriptor table reaches the
      // test program.
      struct rlimit limit = {32, 32};
      CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
      // Takes up each free descriptor until open fails; the check after the loop makes sure that
      // the limit was the cause.
      while (open("/dev/null", O_RDONLY) >= 0)
        continue;
      CHILD_CHECK(errno == EMFILE);
      struct savewd wd;
      savewd_init(&wd);
      CHILD_CHECK(savewd_chdir(&wd, "d", 0, nullptr) == 0);
      CHILD_CHECK(same_file(".", path("d").c_str()));
      // The change itself returned 0. The failure to save is kept in the record and comes out as
      // an error when a restore is asked for.
      CHILD_CHECK(savewd_errno(&wd) == EMFILE);
      CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EMFILE);
      savewd_finish(&wd);
      return 0;
    }();
    _exit(result);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What each operand's action saw when it began.
struct Visit {
  std::string operand;
  // Copied when the action begins, because the action's own change of directory alters the record.
  int state;
  std::string where; // the directory of the scratch tree the process was in
};

// Carries the input of one case, root, dirs and statuses, to the action and brings the visits
// back.
struct OrderProbe {
  std::string root;
  std::vector<std::string> dirs;
  std::vector<int> statuses;
  std::vector<Visit> visits;
};

// Notes state and place first and enters the operand afterwards, since savewd_chdir changes both.
// In the note "" means the scratch root, and "?" a directory that is not among those known.
int record_and_enter(char *file, struct savewd *wd, void *options) {
  auto *probe = static_cast<OrderProbe *>(options);
  std::string where = "?";
  for (auto const &d : probe->dirs)
    if (same_file(".", (probe->root + "/" + d).c_str()))
      where = d;
  if (same_file(".", probe->root.c_str()))
    where = "";
  probe->visits.push_back({file, wd->state, where});
  if (savewd_chdir(wd, file, 0, nullptr) != 0)
    return 100;
  // This visit has already been appended, so its index is the size less one: the first call
  // returns statuses[0].
  return probe->statuses[probe->visits.size() - 1];
}

TEST_F(Savewd, process_files_restores_only_before_relative_operands) {
  make_dirs({"d1", "d2", "d3", "d4"});
  constexpr int I = savewd::INITIAL_STATE;
  constexpr int P = savewd::FD_POST_CHDIR_STATE;
  constexpr int F = savewd::FINAL_STATE;
  // A leading "/" stands for an absolute name of the directory in the scratch tree.
  struct {
    std::vector<std::string> operands;
    std::vector<int> statuses;
    // The last relative operand and those after it begin in the final state, as no later restore
    // is needed. For "d1", "/d2", "d3": d1 begins unsaved in the root; the absolute d2 needs no
    // restore and begins inside d1; d3 is relative, so it begins back in the root, already final.
    std::vector<int> states;         // record state when each action begins
    std::vector<std::string> wheres; // working directory when each action begins
    // The largest status of the operands: 1, 4 and 2 give 4. No operands give 0.
    int result;
  } const cases[] = {
      {{}, {}, {}, {}, 0},
      {{"d1"}, {3}, {F}, {""}, 3},
      {{"/d1", "/d2"}, {0, 1}, {F, F}, {"", "d1"}, 1},
      {{"/d1", "d2"}, {2, 0}, {I, F}, {"", ""}, 2},
      {{"d1", "/d2", "d3"}, {1, 4, 2}, {I, P, F}, {"", "d1", ""}, 4},
      {{"d1", "d2", "/d3", "/d4"}, {0, 0, 1, 0}, {I, F, F, F}, {"", "", "d2", "d3"}, 1},
  };
  for (auto const &c : cases) {
    std::string trace;
    for (auto const &o : c.operands)
      trace += o + " ";
    SCOPED_TRACE(trace);
    // The case before may have left the process inside one of the directories, and the first
    // operand has to begin in the root.
    ASSERT_EQ(0, chdir(root.c_str()));

    OrderProbe probe{root, {"d1", "d2", "d3", "d4"}, c.statuses, {}};
    std::vector<std::string> names;
    for (auto const &o : c.operands)
      names.push_back(o[0] == '/' ? root + o : o);
    // Filled after names is complete: a growing vector may move its strings, which would leave
    // these pointers dangling.
    std::vector<char *> argv;
    for (auto &n : names)
      argv.push_back(n.data());

    EXPECT_EQ(c.result, savewd_process_files(static_cast<int>(argv.size()), argv.data(),
                                             record_and_enter, &probe));
    // Fatal, because the loop below indexes the expected values of the case by visit.
    ASSERT_EQ(c.operands.size(), probe.visits.size());
    for (size_t i = 0; i < probe.visits.size(); i++) {
      SCOPED_TRACE(c.operands[i]);
      EXPECT_EQ(names[i], probe.visits[i].operand);
      EXPECT_EQ(c.states[i], probe.visits[i].state);
      EXPECT_EQ(c.wheres[i], probe.visits[i].where);
    }
  }
}

struct LockProbe {
  std::string start;
  std::vector<int> states; // record state when each action begins
};

// Enters the first operand, then takes away the way back to the starting directory.
int enter_then_lock_start(char *file, struct savewd *wd, void *options) {
  auto *probe = static_cast<LockProbe *>(options);
  probe->states.push_back(wd->state);
  // The directory is entered before the chmod, because finding the operand in the starting
  // directory needs the permission that mode 0 removes. The second call only notes the state.
  if (probe->states.size() == 1 &&
      (savewd_chdir(wd, file, 0, nullptr) != 0 || chmod(probe->start.c_str(), 0) != 0))
    return 100;
  return 0;
}

TEST_F(Savewd, lost_working_directory_stays_lost_for_the_last_relative_operand) {
  NEEDS_OTHER_USER("become nobody");
  make_dirs({"start", "start/d"});
  ASSERT_EQ(0, chown(path("start").c_str(), nobody_id, nobody_id));
  LockProbe probe{path("start"), {}};
  int status = run_as_nobody([&] {
    CHILD_CHECK(chdir(probe.start.c_str()) == 0);
    // Writable arrays, since the action takes char *. No directory "e" is needed, because the
    // second action returns without entering it.
    char d[] = "d", e[] = "e";
    char *operands[] = {d, e};
    int result = savewd_process_files(2, operands, enter_then_lock_start, &probe);
    // Checked here in the child: the states are added to its own copy of probe, and the test's
    // copy stays empty.
    CHILD_CHECK(probe.states.size() == 2);
    // The last relative operand must see the loss, not a record that no longer cares.
    CHILD_CHECK(probe.states[1] == savewd::ERROR_STATE);
    // Both actions return 0, so the status 1 expected below has to come from savewd_process_files
    // reporting the lost directory.
    return result;
  });
  ASSERT_EQ(0, chmod(path("start").c_str(), 0755));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// One line per action run under the forking fall-back, sent through a pipe because the
// actions run in several processes.
struct ForkRecord {
  int operand;
  pid_t pid;
  // 0 where the operand was entered, -2 in a parent that left it to a child. In the closing record
  // of a run, whose operand is -1, it holds the result of savewd_process_files.
  int chdir_result;
  bool at_start;
};

struct ForkProbe {
  int pipe_fd;
  char const *start;
  std::vector<std::string> names;
  std::vector<int> statuses;
  int kill_operand; // the operand whose child dies by a signal, or -1
};

int act_in_child(char *file, struct savewd *wd, void *options) {
  auto *probe = static_cast<ForkProbe *>(options);
  int operand = 0;
  // Turns the name back into its index. It has no end test, so file must be among names, and the
  // names must differ for the index to be right.
  while (probe->names[operand] != file)
    operand++;
  // Must be asked before savewd_chdir, which may move the process.
  bool at_start = same_file(".", probe->start);
  int r = savewd_chdir(wd, file, 0, nullptr);
  ForkRecord record{operand, getpid(), r, at_start};
  // A record is far smaller than PIPE_BUF, so each write is atomic and records from parent and
  // child cannot mix.
  if (write(probe->pipe_fd, &record, sizeof record) != sizeof record)
    return 100;
  // Here the action runs in the parent. The same call returns 0 in the child, which goes on below,
  // so the parent adds no status of its own.
  if (r == -2)
    return 0; // the child does this operand
  if (r != 0)
    return 101;
  // The child may have inherited an ignored SIGUSR1 from the driver; with the default action put
  // back, the raise ends it in either case.
  if (operand == probe->kill_operand) {
    signal(SIGUSR1, SIG_DFL);
    raise(SIGUSR1);
  }
  return probe->statuses[operand];
}

class SavewdForking : public Savewd {
protected:
  void SetUp() override {
    Savewd::SetUp();
    NEEDS_OTHER_USER("become nobody");
    make_dirs({"abs", "w", "w/s1", "w/s2", "w/s3"});
    // Enterable but not readable by nobody, so "." cannot be opened there.
    ASSERT_EQ(0, chmod(path("w").c_str(), 0111));
    ASSERT_EQ(0, pipe(pipe_fds));
  }
  void TearDown() override {
    // run() sets the write end to -1 after closing it, so it is not closed a second time here.
    for (int fd : pipe_fds)
      if (0 <= fd)
        close(fd);
    Savewd::TearDown();
  }

  // Runs savewd_process_files as nobody in w; returns the wait status of that process and
  // fills RECORDS, with the driver's own pid and result as the last record.
  int run(std::vector<std::string> const &operands, std::vector<int> const &statuses,
          int kill_operand, std::vector<ForkRecord> &records, bool ignore_kill = false) {
    std::string const start = path("w");
    ForkProbe probe{pipe_fds[1], start.c_str(), {}, statuses, kill_operand};
    for (auto const &o : operands)
      probe.names.push_back(o[0] == '/' ? root + o : o);
    int status = run_as_nobody([&] {
      CHILD_CHECK(chdir(start.c_str()) == 0);
      // Makes sure of the condition the group depends on: the starting directory cannot be opened,
      // so it cannot be saved in a descriptor.
      CHILD_CHECK(open(".", O_RDONLY) == -1 && errno == EACCES);
      if (ignore_kill)
        signal(SIGUSR1, SIG_IGN);
      std::vector<char *> argv;
      for (auto &n : probe.names)
        argv.push_back(n.data());
      int result = 0;
      set_program_name("savewd_test");
      std::string const diagnostics = capture_stderr([&] {
        result =
            savewd_process_files(static_cast<int>(argv.size()), argv.data(), act_in_child, &probe);
      });
      // Only a child lost without a word of its own is reported here.
      CHILD_CHECK(diagnostics == (ignore_kill ? "savewd_test: cannot create directory 's1': "
                                                "Interrupted system call\n"
                                              : ""));
      // The result travels as a record because the exit status of this process already serves the
      // checks. If the driver is killed, this record is never written.
      ForkRecord last{-1, getpid(), result, same_file(".", start.c_str())};
      CHILD_CHECK(write(pipe_fds[1], &last, sizeof last) == sizeof last);
      return 0;
    });
    // Reading reaches its end only when no write end is open, so the test's own must go first. The
    // records wait in the pipe, as they are few and small.
    close(pipe_fds[1]);
    pipe_fds[1] = -1;
    ForkRecord r;
    while (read(pipe_fds[0], &r, sizeof r) == sizeof r)
      records.push_back(r);
    return status;
  }

  int pipe_fds[2] = {-1, -1};
};

TEST_F(SavewdForking, each_operand_but_the_last_runs_in_its_own_child) {
  std::vector<ForkRecord> records;
  // s1's child returns 2 for s1 and then 5 for /abs, s2's child returns 0 and the parent returns 1
  // for s3, so the largest is 5.
  int status = run({"s1", "/abs", "s2", "s3"}, {2, 5, 0, 1}, -1, records);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(records.empty());
  ForkRecord const last = records.back();
  // The closing record has operand -1 and would not fit the grouping by operand below.
  records.pop_back();
  pid_t const driver = last.pid;
  EXPECT_EQ(5, last.chdir_result) << "largest status of children and parent";

  // operand -> records as (pid, result of the change of directory)
  std::vector<std::vector<std::pair<pid_t, int>>> by_operand(4);
  // Parent and child write independently, so the records are grouped by operand instead of being
  // read in a fixed order.
  for (auto const &r : records) {
    ASSERT_TRUE(0 <= r.operand && r.operand < 4);
    by_operand[r.operand].push_back({r.pid, r.chdir_result});
    if (r.pid == driver) {
      EXPECT_TRUE(r.at_start) << "the parent's working directory never moves";
    }
  }
  // Expects two records for the operand, -2 from the driver and 0 from another process, and
  // returns that process's id, or -1 if there is none.
  auto child_of = [&](int operand) {
    auto const &v = by_operand[operand];
    EXPECT_EQ(2u, v.size()) << "operand " << operand;
    pid_t child = -1;
    for (auto const &[pid, result] : v) {
      if (pid == driver) {
        EXPECT_EQ(-2, result);
      } else {
        EXPECT_EQ(0, result);
        child = pid;
      }
    }
    return child;
  };
  pid_t const first = child_of(0);
  pid_t const second = child_of(2);
  EXPECT_NE(-1, first);
  EXPECT_NE(-1, second);
  EXPECT_NE(first, second);
  // The absolute operand after s1 is done by s1's child, which does not fork again.
  ASSERT_EQ(1u, by_operand[1].size());
  EXPECT_EQ(first, by_operand[1][0].first);
  EXPECT_EQ(0, by_operand[1][0].second);
  // The last relative operand runs in the parent without saving.
  ASSERT_EQ(1u, by_operand[3].size());
  EXPECT_EQ(driver, by_operand[3][0].first);
  EXPECT_EQ(0, by_operand[3][0].second);
  // s3 was entered by the parent itself, and no restore follows the last relative operand.
  EXPECT_FALSE(last.at_start);
}

TEST_F(SavewdForking, child_killed_by_signal_ends_the_parent_alike) {
  std::vector<ForkRecord> records;
  int status = run({"s1", "s2"}, {0, 0}, 0, records);
  // The status is that of the driver, not of its child: the driver has to die by the same signal
  // instead of exiting with a number.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGUSR1, WTERMSIG(status));
  // Only s1, in the parent and in the child: nothing runs after the parent is killed.
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(0, records[0].operand);
  EXPECT_EQ(0, records[1].operand);
}

TEST_F(SavewdForking, child_killed_by_signal_the_parent_survives_is_a_failure) {
  std::vector<ForkRecord> records;
  int status = run({"s1", "s2"}, {0, 0}, 0, records, true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Two for s1, from parent and child, then one for s2 from the parent and the driver's closing
  // record. The last holds 1 although both statuses are 0.
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ(1, records.back().chdir_result) << "the child's unfinished work is a failure";
  EXPECT_EQ(1, records[2].operand) << "the last operand still runs";
}

int act_printing(char *file, struct savewd *wd, void *) {
  int r = savewd_chdir(wd, file, 0, nullptr);
  if (r == -2)
    return 0;
  if (strcmp(file, "s1") == 0) {
    // One piece is flushed here and the next is left in the buffer, so the second appears only if
    // the child's stdout is flushed when the child ends.
    printf("child ");
    fflush(stdout);
    printf("unflushed ");
  } else {
    printf("last");
  }
  return r == 0 ? 0 : 1;
}

TEST_F(SavewdForking, output_of_parent_and_child_is_written_exactly_once) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  std::string const start = path("w");
  int status = run_as_nobody([&] {
    CHILD_CHECK(chdir(start.c_str()) == 0);
    CHILD_CHECK(dup2(out[1], STDOUT_FILENO) == STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // Static, because stdout goes on using the buffer after setvbuf. With full buffering, "pending
    // " is still unwritten when the driver forks, and would appear twice if both processes wrote
    // their copy.
    static char buffer[4096];
    setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    printf("pending ");
    char s1[] = "s1", s2[] = "s2";
    char *operands[] = {s1, s2};
    int result = savewd_process_files(2, operands, act_printing, nullptr);
    // run_as_nobody ends the child with _exit, which would drop "last" if it were still in the
    // buffer.
    fflush(stdout);
    return result;
  });
  // The child has ended, so this is the last write end; closing it lets read_all meet the end of
  // the data.
  close(out[1]);
  std::string const text = read_all(out[0]);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("pending child unflushed last", text);
}

TEST(SavewdDeathTest, broken_invariants_abort_naming_the_module) {
  struct {
    int state;
    int child;
    bool restore; // else finish
    char const *message;
  } const cases[] = {
      {savewd::FINAL_STATE, 0, true, "lib/savewd: Assertion `false' failed"},
      {savewd::FINAL_STATE, 0, false, "lib/savewd: Assertion `false' failed"},
      {savewd::FORKING_STATE, 1, false, "lib/savewd: Assertion `wd->val.child < 0' failed"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.message);
    struct savewd wd;
    // Sets the state by hand to reach combinations that the calls should refuse: a record already
    // final, or one finished while a child is still noted. EXPECT_DEATH runs each call in a
    // process of its own, so the loop survives the abort.
    wd.state = static_cast<decltype(wd.state)>(c.state);
    wd.val.child = c.child;
    if (c.restore) {
      EXPECT_DEATH(savewd_restore(&wd, 0), c.message);
    } else {
      EXPECT_DEATH(savewd_finish(&wd), c.message);
    }
  }
}

} // namespace
