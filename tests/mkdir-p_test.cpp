/*
 * Runs mkancesdirs, make_dir_parents and dirchownmod on a real scratch tree and compares what they
 * did with tables of expected results. One fixture, used under three suite names, builds the tree
 * and enters it. The callbacks write into a shared Calls record which ancestors were asked for and
 * which directories were announced, and the tests check that record, the captured messages and the
 * modes and owners on disk. Relative names depend on the working directory, which a walk changes,
 * so it is set again before each run. Tests that need another user fork, and learn the outcome
 * only from exit status, standard error and the tree.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "mkdir-p.h"
#include "needs.h"
#include "quotearg.h"
#include "savewd.h"
#include "test-support.h"

namespace {

using test_support::become_nobody;
using test_support::make_scratch_dir;
using test_support::nobody_id;
using test_support::read_all;
using test_support::remove_tree;
using test_support::same_file;

// All bits set is the value chown takes for "leave this ID alone", so these defaults ask for no
// change of owner or group.
constexpr uid_t keep_uid = static_cast<uid_t>(-1);
constexpr gid_t keep_gid = static_cast<gid_t>(-1);

// What the callbacks were told, in order.
struct Calls {
  std::string root;
  std::vector<std::pair<std::string, std::string>> ancestors; // (name so far, component)
  std::vector<std::string> announced;
  std::vector<mode_t> created_modes; // the bits each announced directory had at that moment
  mkdir_memory memory;               // what the operands of one run learn
};

// Records the request before trying it, so an ancestor that already exists is listed too, although
// mkdir then fails with EEXIST. The bare component is enough for mkdir because the walk has
// already entered the directory above it.
int make_ancestor(char const *dir, char const *component, void *options) {
  static_cast<Calls *>(options)->ancestors.push_back({dir, component});
  return mkdir(component, 0755);
}

// Makes nothing and fails with EDQUOT, an error that entering a missing directory would not give,
// so a test can tell which of the two causes was reported.
int refuse_ancestor(char const *dir, char const *component, void *options) {
  static_cast<Calls *>(options)->ancestors.push_back({dir, component});
  errno = EDQUOT;
  return -1;
}

// Sets the same errno as refuse_ancestor but returns 1, so a walk that looked at errno without
// checking for -1 would report EDQUOT by mistake.
int ignore_ancestor(char const *dir, char const *component, void *options) {
  static_cast<Calls *>(options)->ancestors.push_back({dir, component});
  errno = EDQUOT;
  return 1;
}

// Looks at the directory while make_dir_parents is still at work, which is the only chance to see
// the mode it had before the final adjustment. The name is made absolute first, because the
// working directory may by now be an ancestor. A failed stat stores 0xffff, which no value masked
// with 07777 can equal.
void announce(char const *dir, void *options) {
  auto *calls = static_cast<Calls *>(options);
  calls->announced.push_back(dir);
  std::string const name = dir[0] == '/' ? dir : calls->root + "/" + dir;
  struct stat st;
  calls->created_modes.push_back(stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff);
}

// Builds the whole line a failure should print, so that comparing for equality also catches extra
// or repeated messages. FORMAT must hold exactly one %s, which receives the quoted name.
std::string expected_message(char const *format, char const *name, int errnum) {
  char text[512];
  snprintf(text, sizeof text, format, quote(name));
  return std::string(program_name) + ": " + text + ": " + strerror(errnum) + "\n";
}

struct ChildOutcome {
  // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS, or -1 when there was no
  // pipe and so no child.
  int status;
  std::string stderr_text;
};

// Runs BODY in a child whose standard error is captured, as nobody when AS_NOBODY; BODY's
// result is the child's exit status.
ChildOutcome run_in_child(bool as_nobody, std::function<int()> const &body) {
  int fds[2];
  if (pipe(fds) != 0)
    return {-1, "pipe failed"};
  // Empties the stdio buffers first, so the child does not inherit text the parent has yet to
  // write.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    // 99 differs from the 0, 1 and 2 that the bodies here return, so a failed change of user is
    // not taken for a result of the body.
    if (as_nobody && !become_nobody())
      _exit(99);
    // Leaves by _exit, which skips destructors and exit handlers; the scratch tree and the test
    // run stay the parent's to finish.
    _exit(body());
  }
  // The parent's copy of the write end has to go before reading, or the pipe would never reach end
  // of file. Reading also comes before waitpid, since a child blocked on a full pipe could not
  // exit.
  close(fds[1]);
  ChildOutcome outcome{-1, read_all(fds[0])};
  close(fds[0]);
  waitpid(pid, &outcome.status, 0);
  return outcome;
}

class DirTree : public ::testing::Test {
protected:
  void SetUp() override {
    set_program_name("mkdir-p_test");
    // With no creation mask, the modes passed to mkdir and open appear on disk as given; a test of
    // the mask sets its own.
    saved_umask = umask(0);
    // Kept as a descriptor so TearDown can get back wherever the test has wandered, and out of the
    // tree before deleting it.
    start_fd = open(".", O_RDONLY);
    ASSERT_LE(0, start_fd);
    root = make_scratch_dir("mkdir-p_test.");
    ASSERT_FALSE(root.empty());
    // Lets other users search the top of the tree, which the children running as nobody need in
    // order to reach anything below.
    ASSERT_EQ(0, chmod(root.c_str(), 0755));
    ASSERT_EQ(0, chdir(root.c_str()));
    calls.root = root;
  }
  void TearDown() override {
    ASSERT_EQ(0, fchdir(start_fd));
    close(start_fd);
    umask(saved_umask);
    if (!root.empty())
      remove_tree(root);
  }
  std::string path(std::string const &rel) const { return root + "/" + rel; }
  void make_file(std::string const &rel) {
    int fd = open(path(rel).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_LE(0, fd);
    close(fd);
  }
  // Describes a symbolic link itself, not its target, and asks the kernel directly. If the lookup
  // fails the test is marked failed but goes on, with a zeroed record instead of leftover memory.
  struct stat status_of(std::string const &rel) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(0, needs::kernel_lstat(path(rel).c_str(), &st)) << rel;
    return st;
  }
  // Runs make_dir_parents on NAME from the top of the tree with a fresh record, capturing
  // what it writes to standard error.
  bool make(std::string const &name, mode_t mode, mode_t mode_bits, uid_t owner = keep_uid,
            gid_t group = keep_gid, std::string *diagnostics = nullptr) {
    // An earlier call may have left the process inside an ancestor, where a relative NAME would
    // mean something else.
    EXPECT_EQ(0, chdir(root.c_str()));
    // The walk cuts the name in place while it works, so it gets a writable, terminated copy and
    // the caller's string stays whole.
    std::vector<char> dir(name.begin(), name.end());
    dir.push_back('\0');
    struct savewd wd;
    savewd_init(&wd);
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    int saved_stderr = dup(STDERR_FILENO);
    // Nothing reads the pipe until the call returns, so this suits the few short messages expected
    // here, which fit in the pipe's buffer.
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    bool ok = make_dir_parents(dir.data(), &wd, &calls.memory, make_ancestor, &calls, mode,
                               announce, mode_bits, owner, group);
    // Putting the old standard error back also closes the last write end of the pipe; read_all
    // could not reach the end before that.
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    std::string text = read_all(fds[0]);
    close(fds[0]);
    // A caller that passes no string expects silence, so any output fails the test.
    if (diagnostics != nullptr)
      *diagnostics = text;
    else
      EXPECT_EQ("", text);
    savewd_finish(&wd);
    return ok;
  }

  mode_t saved_umask = 0;
  int start_fd = -1;
  std::string root;
  Calls calls;
};

using Mkancesdirs = DirTree;

TEST_F(Mkancesdirs, walk_creates_and_enters_each_ancestor) {
  ASSERT_EQ(0, mkdir(path("top").c_str(), 0755));
  using Ancestors = std::vector<std::pair<std::string, std::string>>;
  struct {
    char const *name;
    Ancestors ancestors;
    // Offset in the name where the part after the ancestors begins: 4 in "a/b/c", 3 in "h//i/"
    // because both slashes are passed over, and 0 when there is no ancestor.
    ptrdiff_t last_component;
    char const *ends_in; // relative to the top of the scratch tree
  } const cases[] = {
      {"a/b/c", {{"a", "a"}, {"a/b", "b"}}, 4, "top/a/b"},
      {"a/b/d", {{"a", "a"}, {"a/b", "b"}}, 4, "top/a/b"}, // existing ancestors are entered
      {"a/./e", {{"a", "a"}}, 4, "top/a"},
      {"./f/g", {{"./f", "f"}}, 4, "top/f"},
      {"h//i/", {{"h", "h"}}, 3, "top/h"}, // runs of "/" are one; trailing ones stay
      {"../x", {}, 3, ""},
      {"x/", {}, 0, "top"},
      {"x", {}, 0, "top"},
  };
  // The cases share one tree and their order matters: "a/b/d" finds a and a/b left by the case
  // before it. The callback is still asked for both, and its EEXIST does not stop the walk. "."
  // and ".." are never asked for, though ".." is entered, which is why "../x" ends at the top of
  // the scratch tree.
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, chdir(path("top").c_str()));
    calls.ancestors.clear();
    std::string file = c.name;
    struct savewd wd;
    savewd_init(&wd);
    EXPECT_EQ(c.last_component, mkancesdirs(file.data(), &wd, make_ancestor, &calls));
    EXPECT_EQ(c.name, file) << "the name is restored";
    EXPECT_EQ(c.ancestors, calls.ancestors);
    EXPECT_TRUE(same_file(".", path(c.ends_in).c_str()));
    savewd_finish(&wd);
  }
}

TEST_F(Mkancesdirs, absolute_name_starts_with_its_first_ancestor) {
  std::string file = path("p/q");
  // The text up to the second slash: for a root such as /tmp/x, find returns 4 and this is "/tmp".
  // The first component keeps its leading slash, so the name so far and the component are the
  // same.
  std::string const first = root.substr(0, root.find('/', 1));
  struct savewd wd;
  savewd_init(&wd);
  // The last component, q, is one character long, so its offset is the length of the name less
  // one.
  ASSERT_EQ(static_cast<ptrdiff_t>(file.size() - 1),
            mkancesdirs(file.data(), &wd, make_ancestor, &calls));
  ASSERT_FALSE(calls.ancestors.empty());
  EXPECT_EQ(std::make_pair(first, first), calls.ancestors.front());
  EXPECT_EQ(std::make_pair(path("p"), std::string("p")), calls.ancestors.back());
  EXPECT_TRUE(same_file(".", path("p").c_str()));
  savewd_finish(&wd);
}

TEST_F(Mkancesdirs, ancestor_that_cannot_be_entered_stops_the_walk) {
  make_file("f");
  struct {
    char const *name;
    int (*make_dir)(char const *, char const *, void *);
    int errnum;
    char const *cut; // the name as the walk leaves it
  } const cases[] = {
      {"f/b/c", make_ancestor, ENOTDIR, "f"}, // a regular file in the way
      {"m/b", refuse_ancestor, EDQUOT, "m"},  // why it could not be made beats its absence
      {"n/b", ignore_ancestor, ENOENT, "n"},  // a result other than -1 says nothing
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, chdir(root.c_str()));
    std::string file = c.name;
    struct savewd wd;
    savewd_init(&wd);
    // Cleared so that the errno checked below can only come from this walk.
    errno = 0;
    EXPECT_EQ(-1, mkancesdirs(file.data(), &wd, c.make_dir, &calls));
    EXPECT_EQ(c.errnum, errno);
    // Unlike a successful walk, a failed one leaves the name cut after the ancestor that stopped
    // it, which lets the caller's message name the culprit.
    EXPECT_STREQ(c.cut, file.c_str());
    savewd_finish(&wd);
  }
}

using MakeDirParents = DirTree;

TEST_F(MakeDirParents, new_directory_is_created_closed_then_given_its_mode_and_owner) {
  NEEDS_REAL_METADATA("see the modes the walk reads back");
  uid_t const me = geteuid();
  gid_t const my_group = getegid();
  // Without the right to give files away only the rows that change an owner or group are passed
  // over; the others still run.
  bool const can_chown = needs::probe_chown().empty();
  struct {
    char const *name;
    mode_t mode, mode_bits;
    uid_t owner;
    gid_t group;
    std::vector<std::string> ancestors;
    // created is the mode announce saw, final_mode the one left at the end. For 02775 the
    // set-group-ID bit and the 022 write bits are held back, giving 0755 and then 02775. With a
    // new owner or group all access for others waits, so 0770 starts as 0700. In "sgid-cared" only
    // bit 02000 matters, so the group write bit that was held back is not restored and 0755 stays.
    mode_t created, final_mode;
    uid_t final_owner;
    gid_t final_group;
  } const cases[] = {
      {"a/b/c", 0755, 07777, keep_uid, keep_gid, {"a", "b"}, 0755, 0755, me, my_group},
      // Special bits: no group or other write until they are set.
      {"sgid", 02775, 07777, keep_uid, keep_gid, {}, 0755, 02775, me, my_group},
      {"sticky", 01777, 01777, keep_uid, keep_gid, {}, 01755, 01777, me, my_group},
      {"sgid-cared", 0775, 02000, keep_uid, keep_gid, {}, 0755, 0755, me, my_group},
      // A new owner: nobody else gets in before the change.
      {"owned", 0755, 07777, nobody_id, nobody_id, {}, 0700, 0755, nobody_id, nobody_id},
      {"grouped", 0770, 07777, keep_uid, nobody_id, {}, 0700, 0770, me, nobody_id},
      {"bits0", 0750, 0, keep_uid, keep_gid, {}, 0750, 0750, me, my_group},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    if (!can_chown && (c.owner != keep_uid || c.group != keep_gid))
      continue;
    // Clears the memory along with the lists, so nothing learned from one operand helps the next
    // case.
    calls = Calls{root, {}, {}, {}, {}};
    EXPECT_TRUE(make(c.name, c.mode, c.mode_bits, c.owner, c.group));
    std::vector<std::string> components;
    for (auto const &[dir, component] : calls.ancestors)
      components.push_back(component);
    EXPECT_EQ(c.ancestors, components);
    // Only the directory asked for is announced; for "a/b/c" the new ancestors a and a/b are not.
    EXPECT_EQ(std::vector<std::string>{c.name}, calls.announced);
    ASSERT_EQ(1u, calls.created_modes.size());
    EXPECT_EQ(c.created, calls.created_modes[0]) << std::oct << calls.created_modes[0];
    struct stat st = status_of(c.name);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(c.final_mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(c.final_owner, st.st_uid);
    EXPECT_EQ(c.final_group, st.st_gid);
  }
}

TEST_F(MakeDirParents, creation_mask_is_undone_only_for_bits_that_matter) {
  // Under this mask a mkdir with 0755 yields 0700. The first case cares about the 0777 bits and
  // must get 0755 back, while the second cares about none and keeps 0700.
  umask(077);
  struct {
    char const *name;
    mode_t mode, mode_bits, final_mode;
  } const cases[] = {
      {"cared", 0755, 0777, 0755},
      {"uncared", 0755, 0, 0700},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(make(c.name, c.mode, c.mode_bits));
    EXPECT_EQ(c.final_mode, status_of(c.name).st_mode & 07777);
  }
}

TEST_F(MakeDirParents, existing_directory_is_adjusted_without_announcement) {
  NEEDS_CHOWN("give files away");
  struct {
    char const *name;
    // Bits outside mode_bits keep their initial value. For "owner-bits", 0555 without 0700 leaves
    // 0055, and adding the wanted 0700 gives 0755.
    mode_t initial, mode, mode_bits;
    uid_t owner;
    mode_t final_mode;
    uid_t final_owner;
  } const cases[] = {
      {"plain", 0700, 0755, 07777, keep_uid, 0755, 0},
      {"owner-bits", 0555, 0700, 0700, keep_uid, 0755, 0}, // only the cared-for bits change
      {"given", 0700, 0750, 07777, nobody_id, 0750, nobody_id},
      {"untouched", 0700, 0755, 0, keep_uid, 0700, 0},
      {"x/deeper", 0711, 0755, 07777, keep_uid, 0755, 0},
  };
  ASSERT_EQ(0, mkdir(path("x").c_str(), 0755));
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, mkdir(path(c.name).c_str(), c.initial));
    calls = Calls{root, {}, {}, {}, {}};
    EXPECT_TRUE(make(c.name, c.mode, c.mode_bits, c.owner, keep_gid));
    // No announcement, because the directory was there before the call.
    EXPECT_TRUE(calls.announced.empty());
    struct stat st = status_of(c.name);
    EXPECT_EQ(c.final_mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(c.final_owner, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
  }
}

TEST_F(MakeDirParents, name_that_is_no_directory_cannot_be_created) {
  make_file("f");
  struct {
    char const *name;
    char const *named; // the name in the message
    int errnum;
  } const cases[] = {
      {"", "", ENOENT},
      {"f", "f", EEXIST},      // not "cannot change permissions"
      {"f/x/y", "f", ENOTDIR}, // cut after the ancestor that could not be entered
      {"f/x", "f", ENOTDIR},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    std::string diagnostics;
    EXPECT_FALSE(make(c.name, 0755, 07777, keep_uid, keep_gid, &diagnostics));
    EXPECT_EQ(expected_message("cannot create directory %s", c.named, c.errnum), diagnostics);
    // The refusal must not have replaced or removed the file in the way.
    EXPECT_TRUE(S_ISREG(status_of("f").st_mode));
  }
}

TEST_F(MakeDirParents, lost_working_directory_fails_only_relative_names) {
  struct savewd wd;
  // Sets by hand the state of a working directory that was lost with ESTALE, in place of
  // savewd_init, since a real loss is hard to stage.
  wd.state = savewd::ERROR_STATE;
  wd.val.errnum = ESTALE;
  char relative[] = "rel/x";
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  int saved_stderr = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  bool const relative_ok = make_dir_parents(relative, &wd, &calls.memory, make_ancestor, &calls,
                                            0755, announce, 07777, keep_uid, keep_gid);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  std::string const diagnostics = read_all(fds[0]);
  close(fds[0]);

  EXPECT_FALSE(relative_ok);
  EXPECT_EQ(expected_message("cannot create directory %s", "rel/x", ESTALE), diagnostics);
  // The relative name is given up before any ancestor is asked for, so nothing is made in whatever
  // directory the process happens to be in.
  EXPECT_TRUE(calls.ancestors.empty());
  struct stat st;
  EXPECT_NE(0, stat(path("rel").c_str(), &st));

  // An absolute name does not depend on the working directory, so it succeeds with the very same
  // failed record.
  std::string absolute = path("abs/x");
  EXPECT_TRUE(make_dir_parents(absolute.data(), &wd, &calls.memory, make_ancestor, &calls, 0755,
                               announce, 07777, keep_uid, keep_gid));
  EXPECT_TRUE(S_ISDIR(status_of("abs/x").st_mode));
  savewd_finish(&wd);
}

TEST_F(MakeDirParents, ordinary_user_sees_refusals_reported_and_gets_modes_it_cannot_read) {
  NEEDS_OTHER_USER("become nobody");
  ASSERT_EQ(0, mkdir(path("ro").c_str(), 0555));
  ASSERT_EQ(0, mkdir(path("pub").c_str(), 0777));
  struct {
    char const *name;
    mode_t mode;
    gid_t group;
    char const *format; // null: success
    char const *named;
    int errnum;
  } const cases[] = {
      // The parent refuses the creation, and no name is there to adjust: the refusal is
      // the cause.
      {"ro/x", 0755, keep_gid, "cannot create directory %s", "ro/x", EACCES},
      {"ro/x", 0755, nobody_id, "cannot create directory %s", "ro/x", EACCES},
      {"ro/a/b", 0755, keep_gid, "cannot create directory %s", "ro/a", EACCES},
      // Not readable, or not even searchable, by its owner: adjusted through a descriptor
      // for the name alone.
      {"pub/wx", 0311, keep_gid, nullptr, nullptr, 0},
      {"pub/wx-sgid", 02311, keep_gid, nullptr, nullptr, 0},
      {"pub/w-sgid", 02200, keep_gid, nullptr, nullptr, 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    // What the child adds to calls or to its strings is lost when it exits. It therefore repeats
    // the captured message on its own standard error, which is the pipe, and returns success or
    // failure as its status.
    ChildOutcome outcome = run_in_child(true, [&] {
      std::string diagnostics;
      bool ok = make(c.name, c.mode, 07777, keep_uid, c.group, &diagnostics);
      fputs(diagnostics.c_str(), stderr);
      return ok ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
    if (c.format != nullptr) {
      EXPECT_EQ(1, WEXITSTATUS(outcome.status));
      EXPECT_EQ(expected_message(c.format, c.named, c.errnum), outcome.stderr_text);
    } else {
      EXPECT_EQ(0, WEXITSTATUS(outcome.status)) << outcome.stderr_text;
      // The parent looks with its own rights, so it can check a directory such as pub/w-sgid that
      // its owner may not even search.
      struct stat st = status_of(c.name);
      EXPECT_EQ(c.mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(nobody_id, st.st_uid);
    }
  }
}

// Adapts make_dir_parents to the callback savewd_process_files takes, turning true into 0 and
// false into 1. The memory in Calls is passed to each operand, as in one run of a program.
int make_operand(char *dir, struct savewd *wd, void *options) {
  return make_dir_parents(dir, wd, &static_cast<Calls *>(options)->memory, make_ancestor, options,
                          0755, announce, 07777, keep_uid, keep_gid)
             ? 0
             : 1;
}

TEST_F(MakeDirParents, unreadable_working_directory_still_gets_every_operand) {
  NEEDS_OTHER_USER("become nobody");
  ASSERT_EQ(0, mkdir(path("w").c_str(), 0755));
  make_file("w/f");
  // Mode 0333 lets nobody enter w and create names in it but not open it for reading, so the way
  // back after an operand's walk cannot be a descriptor opened by reading it.
  ASSERT_EQ(0, chmod(path("w").c_str(), 0333)); // nobody may create and enter, not read
  ChildOutcome outcome = run_in_child(true, [&] {
    if (chdir(path("w").c_str()) != 0)
      return 2;
    // The middle operand fails on the file f while the first and last succeed. Finding k directly
    // in w shows that neither the walk into n nor the failure moved the starting point for later
    // operands.
    char a[] = "n/m", b[] = "f/x", c[] = "k";
    char *operands[] = {a, b, c};
    return savewd_process_files(3, operands, make_operand, &calls);
  });
  ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
  EXPECT_EQ(1, WEXITSTATUS(outcome.status)) << "the failure in the second child counts";
  EXPECT_EQ(expected_message("cannot create directory %s", "f", ENOTDIR), outcome.stderr_text);
  for (char const *made : {"w/n", "w/n/m", "w/k"}) {
    struct stat st = status_of(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(nobody_id, st.st_uid) << made;
  }
}

TEST_F(MakeDirParents, name_whose_ancestors_exist_is_made_without_the_walk) {
  ASSERT_EQ(0, mkdir(path("e").c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("e/old").c_str(), 0700));
  struct {
    char const *name;
    // Empty when the parent exists, as for "e/new", since the walk is not needed. Once any
    // ancestor is missing the walk starts from the front, so "e/n/new" asks for e as well, though
    // it exists.
    std::vector<std::string> ancestors; // components the callback was asked for
    std::vector<std::string> announced;
    mode_t final_mode;
  } const cases[] = {
      {"e/new", {}, {"e/new"}, 0750},
      {"e/old", {}, {}, 0750},
      {"m/new", {"m"}, {"m/new"}, 0750},
      {"e/n/new", {"e", "n"}, {"e/n/new"}, 0750},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    calls = Calls{root, {}, {}, {}, {}};
    EXPECT_TRUE(make(c.name, 0750, 07777));
    std::vector<std::string> components;
    for (auto const &[dir, component] : calls.ancestors)
      components.push_back(component);
    EXPECT_EQ(c.ancestors, components);
    EXPECT_EQ(c.announced, calls.announced);
    EXPECT_EQ(c.final_mode, status_of(c.name).st_mode & 07777);
  }
}

using Dirchownmod = DirTree;

TEST_F(Dirchownmod, new_name_is_not_followed_existing_name_is) {
  NEEDS_CHOWN("give files away");
  struct {
    mode_t mkdir_mode;
    bool link_changes; // else the target changes
  } const cases[] = {
      {0700, true},
      {static_cast<mode_t>(-1), false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.mkdir_mode);
    ASSERT_EQ(0, mkdir(path("t").c_str(), 0700));
    ASSERT_EQ(0, symlink("t", path("l").c_str()));
    // Descriptor -1 makes the call go by name. A real mkdir_mode marks the name as just created,
    // so the link found there changes owner itself; -1 marks it as already existing, so the link
    // is followed to t.
    EXPECT_EQ(0, dirchownmod(-1, "l", c.mkdir_mode, nobody_id, keep_gid, 0700, 07777));
    EXPECT_EQ(c.link_changes ? nobody_id : 0, status_of("l").st_uid);
    EXPECT_EQ(c.link_changes ? 0 : nobody_id, status_of("t").st_uid);
    // Both names are removed so the next case can make them again with their original owner.
    ASSERT_EQ(0, unlink(path("l").c_str()));
    ASSERT_EQ(0, rmdir(path("t").c_str()));
  }
}

TEST_F(Dirchownmod, descriptor_is_closed_on_every_path) {
  ASSERT_EQ(0, mkdir(path("d").c_str(), 0700));
  make_file("f");

  // A descriptor for the name alone, as one needs for a directory its owner cannot read,
  // serves as well as one opened for reading.
  for (int flags : {O_RDONLY, O_PATH | O_DIRECTORY}) {
    SCOPED_TRACE(flags);
    int fd = open("d", flags);
    ASSERT_LE(0, fd);
    // No file is called "ignored", so success shows that the work was done through the descriptor.
    EXPECT_EQ(0, dirchownmod(fd, "ignored", 0700, keep_uid, keep_gid, 0751, 07777));
    // F_GETFD fails on a closed descriptor, which shows that the call took ownership of fd and the
    // test must not close it again.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_EQ(0751u, status_of("d").st_mode & 07777);
    ASSERT_EQ(0, chmod("d", 0700));
    if (needs::probe_chown().empty()) {
      fd = open("d", flags);
      ASSERT_LE(0, fd);
      EXPECT_EQ(0, dirchownmod(fd, "ignored", 0700, nobody_id, nobody_id, 02750, 07777));
      struct stat st = status_of("d");
      EXPECT_EQ(02750u, st.st_mode & 07777);
      EXPECT_EQ(nobody_id, st.st_uid);
      EXPECT_EQ(nobody_id, st.st_gid);
      // Restores owner, group and mode so that the next kind of descriptor starts from the same
      // directory.
      ASSERT_EQ(0, chown("d", 0, 0));
      ASSERT_EQ(0, chmod("d", 0700));
    }
  }

  int fd;

  fd = open("f", O_RDONLY);
  ASSERT_LE(0, fd);
  errno = 0;
  // A regular file is refused with ENOTDIR even though the mode asks for a change. The descriptor
  // is closed on this path too, and the file keeps its 0644.
  EXPECT_EQ(-1, dirchownmod(fd, "f", 0700, keep_uid, keep_gid, 0700, 07777));
  EXPECT_EQ(ENOTDIR, errno);
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  EXPECT_EQ(0644u, status_of("f").st_mode & 07777);

  // The same refusals with no descriptor, where the name is looked up instead: a regular file
  // gives ENOTDIR and a missing one ENOENT.
  errno = 0;
  EXPECT_EQ(-1, dirchownmod(-1, "f", static_cast<mode_t>(-1), keep_uid, keep_gid, 0700, 07777));
  EXPECT_EQ(ENOTDIR, errno);
  errno = 0;
  EXPECT_EQ(-1,
            dirchownmod(-1, "missing", static_cast<mode_t>(-1), keep_uid, keep_gid, 0700, 07777));
  EXPECT_EQ(ENOENT, errno);
}

} // namespace
