// The signal handlers of a run: what they remove before a signal ends the process, what
// they leave, and the signals held back around a step of several calls.
#include "pending-signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "new-file.h"
#include "test-support.h"

namespace {

using test_support::entries_of;
using test_support::killed_once_ready;
using strings = std::vector<std::string>;

// What is armed is armed in a child, which the signal then ends: the test's own process
// never holds anything for its handler.
class PendingSignals : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the modes and entries the kernel gives");
    ASSERT_TRUE(make_scratch("/tmp/pending-signals"));
  }
  // Makes the empty file NAME in the directory open on DIR_FD.
  static bool make_file(int dir_fd, char const *name) {
    int const fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
  }
  // A fresh directory NAME in the scratch directory, for one case of a table; empty when
  // it cannot be made.
  [[nodiscard]] std::string subdirectory(std::string const &name) const {
    std::string const path = dir + "/" + name;
    return mkdir(path.c_str(), 0755) == 0 ? path : std::string();
  }
};

TEST_F(PendingSignals, fatal_signal_removes_the_hidden_file_before_the_process_dies) {
  dir_ref cache;
  ASSERT_TRUE(pin_directory(&cache, (dir + "/dst").c_str()));
  name_source names;
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ, SIGRTMIN + 3}) {
    SCOPED_TRACE(strsignal(sig));
    test_support::ChildEnd const end = killed_once_ready(
        [&] {
          new_file *f = new new_file;
          // Every other file is made in a private directory, which goes with it.
          return (sig % 2 == 0 ? f->create_private(cache, 0600, &names, "dst")
                               : f->create_hidden(cache, 0600, &names)) == creation::YES;
        },
        [&] { EXPECT_EQ(entries_of(dir).size(), 1u); }, sig);
    EXPECT_EQ(end.signal, sig) << "exit status " << end.status;
    EXPECT_EQ(entries_of(dir), strings{});
  }
}

// Several placements pending at once, one of them placed already: the signal removes every
// hidden file still pending and nothing of the placed one.
TEST_F(PendingSignals, fatal_signal_removes_every_pending_hidden_file_and_keeps_the_placed_one) {
  dir_ref cache;
  ASSERT_TRUE(pin_directory(&cache, (dir + "/dst").c_str()));
  name_source names;
  test_support::ChildEnd const end = killed_once_ready(
      [&] {
        auto *files = new new_file[4];
        for (int i = 0; i < 4; i++)
          if (files[i].create_hidden(cache, 0600, &names) != creation::YES)
            return false;
        return files[1].rename_to("dst");
      },
      [&] { EXPECT_EQ(entries_of(dir).size(), 4u); }, SIGTERM);
  EXPECT_EQ(end.signal, SIGTERM) << "exit status " << end.status;
  EXPECT_EQ(entries_of(dir), strings{"dst"});
}

// Files made, armed, disarmed in the directories "a" and "b" of a case's own directory,
// each named with its directory ("a/f"): what the signal leaves of them.
TEST_F(PendingSignals, handler_removes_what_is_armed_and_nothing_else) {
  struct Case {
    char const *what;
    strings made, armed, disarmed;
    bool left_to_parent; // the process is a child forked to run a program
    strings left;
  };
  static std::string const longest(NAME_MAX, 'x');
  strings numbered;
  for (size_t i = 0; i <= pending_signals::CAPACITY; i++)
    numbered.push_back("a/f" + std::to_string(1000 + i));
  Case const cases[] = {
      {"armed_files_go", {"a/f", "b/f"}, {"a/f", "b/f"}, {}, false, {}},
      {"disarmed_file_stays", {"a/f", "a/g"}, {"a/f", "a/g"}, {"a/f"}, false, {"a/f"}},
      {"disarm_is_of_one_directory", {"a/f", "b/f"}, {"b/f", "a/f"}, {"a/f"}, false, {"a/f"}},
      // Cut short, the name would be another's.
      {"name_longer_than_an_entry_is_not_armed",
       {"a/" + longest},
       {"a/" + longest + "x"},
       {},
       false,
       {"a/" + longest}},
      {"file_beyond_the_capacity_is_not_armed", numbered, numbered, {}, false, {numbered.back()}},
      // A child on its way to run a program dies of the signal as it would have.
      {"child_leaves_them_to_its_parent", {"a/f"}, {"a/f"}, {}, true, {"a/f"}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    std::string const here = subdirectory(c.what);
    ASSERT_FALSE(here.empty());
    ASSERT_EQ(mkdir((here + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((here + "/b").c_str(), 0755), 0);
    test_support::ChildEnd const end = killed_once_ready(
        [&] {
          pending_signals::install();
          int const fds[] = {open((here + "/a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                             open((here + "/b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
          auto fd = [&](std::string const &n) { return fds[n[0] - 'a']; };
          if (fds[0] < 0 || fds[1] < 0)
            return false;
          for (std::string const &n : c.made)
            if (!make_file(fd(n), n.c_str() + 2))
              return false;
          for (std::string const &n : c.armed)
            pending_signals::arm(fd(n), n.c_str() + 2);
          for (std::string const &n : c.disarmed)
            pending_signals::disarm(fd(n), n.c_str() + 2);
          if (c.left_to_parent)
            pending_signals::leave_to_parent();
          return true;
        },
        [] {}, SIGTERM);
    EXPECT_EQ(end.signal, SIGTERM) << "exit status " << end.status;
    strings left;
    for (char const *d : {"a", "b"})
      for (std::string const &e : entries_of(here + "/" + d))
        left.push_back(d + ("/" + e));
    EXPECT_EQ(left, c.left);
  }
}

// The directory ".p" made (with leftovers of a program in it, or not) and armed, maybe
// found to be this run's, then maybe renamed to "moved" and another put under its name, in
// a case's own directory: what the signal leaves there and of the directory made.
TEST_F(PendingSignals, handler_removes_the_private_directory_only_while_its_name_holds_it) {
  enum class swap { NONE, AWAY, OTHER };
  struct Case {
    char const *what;
    mode_t mode;    // of the directory made
    bool known;     // found to be this run's (hold_directory)
    bool leftovers; // a file, and a directory holding one, in it
    swap swapped;
    strings left, inside; // the case directory's entries, the directory made's
  };
  Case const cases[] = {
      {"known_with_leftovers", 0700, true, true, swap::NONE, {}, {}},
      // What was left in it goes, wherever its name has gone.
      {"known_renamed_away", 0700, true, true, swap::AWAY, {"moved"}, {}},
      // Another user's directory under the name, however private it looks, is theirs.
      {"known_and_another_put_under_its_name", 0700, true, true, swap::OTHER, {".p", "moved"}, {}},
      {"not_yet_known", 0700, false, false, swap::NONE, {}, {}},
      {"not_yet_known_and_not_private", 0755, false, false, swap::NONE, {".p"}, {}},
      // What it holds is reached only through a directory found to be this run's.
      {"not_yet_known_with_leftovers", 0700, false, true, swap::NONE, {".p"}, {"left", "sub"}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    std::string const here = subdirectory(c.what);
    ASSERT_FALSE(here.empty());
    test_support::ChildEnd const end = killed_once_ready(
        [&] {
          pending_signals::install();
          int const d = open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (d < 0)
            return false;
          pending_signals::arm_directory(d, ".p");
          if (mkdirat(d, ".p", 0700) != 0 || fchmodat(d, ".p", c.mode, 0) != 0)
            return false;
          int const fd = openat(d, ".p", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          struct stat st;
          if (fd < 0 || fstat(fd, &st) != 0)
            return false;
          if (c.known)
            pending_signals::hold_directory(fd, st);
          if (c.leftovers && (!make_file(fd, "left") || mkdirat(fd, "sub", 0700) != 0))
            return false;
          int const sub = c.leftovers ? openat(fd, "sub", O_RDONLY | O_DIRECTORY) : -1;
          return !c.leftovers || (sub >= 0 && make_file(sub, "part"));
        },
        [&] {
          std::string const p = here + "/.p", moved = here + "/moved";
          if (c.swapped != swap::NONE) {
            ASSERT_EQ(rename(p.c_str(), moved.c_str()), 0);
          }
          if (c.swapped == swap::OTHER) {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
          }
        },
        SIGTERM);
    EXPECT_EQ(end.signal, SIGTERM) << "exit status " << end.status;
    EXPECT_EQ(entries_of(here), c.left);
    EXPECT_EQ(entries_of(here + (c.swapped == swap::NONE ? "/.p" : "/moved")), c.inside);
  }
}

// While a hold lives, every signal a handler is set for waits; afterwards the mask is the
// one before, a signal blocked already staying blocked.
TEST(PendingSignalsHold, holds_back_every_handled_signal_and_puts_the_mask_back) {
  struct Seen {
    int handled; // signals with the handler set
    int unheld;  // one of them not held back, or 0
    int changed; // a signal whose blocking differs after the hold, or 0
  };
  Seen const seen = test_support::in_child([] {
    Seen s{};
    pending_signals::install();
    sigset_t usr1, before, during, after;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    sigprocmask(SIG_BLOCK, nullptr, &before);
    {
      pending_signals::hold const held;
      sigprocmask(SIG_BLOCK, nullptr, &during);
    }
    sigprocmask(SIG_BLOCK, nullptr, &after);
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
      struct sigaction act;
      if (sigaction(sig, nullptr, &act) == 0 && act.sa_handler != SIG_DFL &&
          act.sa_handler != SIG_IGN) {
        s.handled++;
        if (sigismember(&during, sig) != 1)
          s.unheld = sig;
      }
      if (sigismember(&before, sig) != sigismember(&after, sig))
        s.changed = sig;
    }
    return s;
  });
  EXPECT_GT(seen.handled, 0);
  EXPECT_EQ(seen.unheld, 0) << strsignal(seen.unheld);
  EXPECT_EQ(seen.changed, 0) << strsignal(seen.changed);
}

// A directory just made with mode 0700 is taken for the one made only while it is exactly
// that: this user's, that mode (with a set-group-ID bit its parent passes on), and holding
// no subdirectory.
TEST(LooksPrivate, only_a_directory_as_it_was_made) {
  uid_t const me = geteuid();
  struct {
    char const *what;
    mode_t mode;
    uid_t uid;
    nlink_t nlink;
    mode_t parent;
    bool looks;
  } const cases[] = {
      {"as_made", S_IFDIR | 0700, me, 2, 0755, true},
      {"set_group_id_from_its_parent", S_IFDIR | 02700, me, 2, 02775, true},
      {"set_group_id_not_from_its_parent", S_IFDIR | 02700, me, 2, 0755, false},
      {"open_to_the_group", S_IFDIR | 0750, me, 2, 0755, false},
      {"without_search", S_IFDIR | 0600, me, 2, 0755, false},
      {"sticky", S_IFDIR | 01700, me, 2, 01777, false},
      {"set_user_id", S_IFDIR | 04700, me, 2, 04755, false},
      {"another_users", S_IFDIR | 0700, me + 1, 2, 0755, false},
      {"holding_a_subdirectory", S_IFDIR | 0700, me, 3, 0755, false},
      {"a_file", S_IFREG | 0700, me, 2, 0755, false},
      {"a_link", S_IFLNK | 0700, me, 2, 0755, false},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st {};
    st.st_mode = c.mode;
    st.st_uid = c.uid;
    st.st_nlink = c.nlink;
    EXPECT_EQ(looks_private(st, c.parent), c.looks);
  }
}

} // namespace
