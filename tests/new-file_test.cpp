// The new file of a placement: its pinned directory, its two ways of being made, its
// removal on every way out, and the signals that remove it before the process dies.
#include "new-file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test-support.h"

namespace {

// Runs MAKE in a child, which then waits to be killed (what MAKE made is never dropped);
// once MAKE has succeeded, runs BEFORE here, sends SIG and returns the child's wait status.
template <typename Make, typename Before> int killed_once_ready(Make make, Before before, int sig) {
  int tell[2];
  if (pipe(tell) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(tell[0]);
    if (!make() || write(tell[1], "x", 1) != 1)
      _exit(2);
    for (;;)
      pause();
  }
  close(tell[1]);
  char c;
  bool const ready = pid > 0 && read(tell[0], &c, 1) == 1;
  close(tell[0]);
  if (ready)
    before();
  if (pid > 0)
    kill(pid, ready ? sig : SIGKILL);
  int status = -1;
  if (pid > 0)
    waitpid(pid, &status, 0);
  EXPECT_TRUE(ready) << "the child could not make its files";
  return status;
}

class NewFile : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the modes and entries the kernel gives");
    ASSERT_TRUE(make_scratch("/tmp/new-file"));
    dst = dir + "/dst";
    ASSERT_TRUE(pin_directory(&cache, dst.c_str()));
  }
  std::string dst;
  dir_ref cache;
  name_source names;
};

TEST_F(NewFile, directory_is_pinned_once_and_kept_when_its_name_moves) {
  int const fd = cache.fd();
  ASSERT_TRUE(pin_directory(&cache, (dir + "/other").c_str()));
  EXPECT_EQ(cache.fd(), fd) << "a second destination in the same directory reuses it";
  // Renamed away and replaced by a link, the directory pinned is still the one opened.
  std::string const moved = dir + ".moved";
  ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink("/", dir.c_str()), 0);
  new_file f;
  EXPECT_EQ(f.create_hidden(cache, 0600, &names), creation::YES);
  std::vector<std::string> got = test_support::entries_of(moved);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(f.discard(), 0);
  EXPECT_EQ(test_support::entries_of(moved), std::vector<std::string>{});
  ASSERT_EQ(unlink(dir.c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
  // A directory that is not there is refused with the cause.
  EXPECT_FALSE(pin_directory(&cache, (dir + "/none/x").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(NewFile, hidden_file_is_exclusive_private_and_removed_unless_renamed) {
  {
    new_file f;
    ASSERT_EQ(f.create_hidden(cache, 0600, &names), creation::YES);
    ASSERT_NE(f.hidden_name(), nullptr);
    std::string const name = f.hidden_name();
    // A dot and unpredictable characters, in the destination's directory.
    EXPECT_EQ(name[0], '.');
    EXPECT_EQ(name.size(), 13u);
    EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{name});
    char *path = f.hidden_path();
    EXPECT_EQ(std::string(path), dir + "/" + name);
    free(path);
    struct stat st;
    ASSERT_EQ(fstat(f.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    // Dropping the record removes the file.
  }
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{});

  new_file f;
  ASSERT_EQ(f.create_hidden(cache, 0600, &names), creation::YES);
  ASSERT_EQ(write(f.fd(), "new", 3), 3);
  ASSERT_EQ(f.close(), 0);
  ASSERT_TRUE(f.rename_to("dst"));
  EXPECT_EQ(f.hidden_name(), nullptr);
  EXPECT_EQ(f.discard(), 0);
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{"dst"});
}

TEST_F(NewFile, hidden_names_differ_and_never_look_like_options) {
  std::vector<std::string> seen;
  for (int i = 0; i < 200; i++) {
    char *name = new_hidden_name(&names);
    ASSERT_NE(name, nullptr);
    seen.emplace_back(name);
    free(name);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());

  // A hidden file of the working directory, or beside a name starting with '-', is
  // handed to a program as "./...".
  dir_ref here;
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (char const *name : {"dst", "-x/dst"}) {
    SCOPED_TRACE(name);
    if (name[0] == '-') {
      ASSERT_EQ(mkdir("-x", 0755), 0);
    }
    ASSERT_TRUE(pin_directory(&here, name));
    new_file f;
    ASSERT_EQ(f.create_hidden(here, 0600, &names), creation::YES);
    char *path = f.hidden_path();
    EXPECT_EQ(std::string(path, 2), "./") << path;
    free(path);
  }
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(NewFile, unnamed_file_has_no_entry_until_linked) {
  new_file f;
  creation const made = f.create_unnamed(cache, 0640);
  if (made == creation::NO_UNNAMED)
    GTEST_SKIP() << "this file system makes no unnamed files";
  ASSERT_EQ(made, creation::YES);
  EXPECT_TRUE(f.unnamed());
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{});
  struct stat st;
  ASSERT_EQ(fstat(f.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  int taken = open(dst.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(taken, 0);
  close(taken);
  naming_way way = naming_way::DESCRIPTOR;
  EXPECT_EQ(f.link_as("dst", &way), host_result::FAILED);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(unlink(dst.c_str()), 0);
  EXPECT_EQ(f.link_as("dst", &way), host_result::DONE);
  EXPECT_NE(way, naming_way::NONE);
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{"dst"});

  // Dropped unnamed, nothing is left.
  {
    new_file g;
    ASSERT_EQ(g.create_unnamed(cache, 0600), creation::YES);
  }
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{"dst"});
}

// A child makes a hidden file, or one in a private directory, tells that it did through a
// pipe, then waits to be killed.
TEST_F(NewFile, fatal_signal_removes_the_hidden_file_before_the_process_dies) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ, SIGRTMIN + 3}) {
    SCOPED_TRACE(strsignal(sig));
    int const status = killed_once_ready(
        [&] {
          new_file *f = new new_file;
          // Every other file is made in a private directory, which goes with it.
          return (sig % 2 == 0 ? f->create_private(cache, 0600, &names, "dst")
                               : f->create_hidden(cache, 0600, &names)) == creation::YES;
        },
        [&] { EXPECT_EQ(test_support::entries_of(dir).size(), 1u); }, sig);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{});
  }
}

TEST_F(NewFile, private_file_is_alone_in_a_directory_of_its_own_and_goes_with_it) {
  {
    new_file f;
    ASSERT_EQ(f.create_private(cache, 0600, &names, "dst"), creation::YES);
    ASSERT_TRUE(f.in_private());
    std::vector<std::string> const outer = test_support::entries_of(dir);
    ASSERT_EQ(outer.size(), 1u);
    EXPECT_EQ(outer[0][0], '.');
    struct stat st;
    ASSERT_EQ(fstat(f.private_fd(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // Inside, the file has the destination's own name.
    EXPECT_STREQ(f.hidden_name(), "dst");
    EXPECT_EQ(test_support::entries_of(dir + "/" + outer[0]), std::vector<std::string>{"dst"});
    char *path = f.private_path();
    EXPECT_EQ(std::string(path), dir + "/" + outer[0]);
    free(path);
    // Dropping the record removes the file and its directory.
  }
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{});

  // Renamed from there straight over the destination; the directory goes afterwards.
  {
    int const fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old", 3), 3);
    ASSERT_EQ(close(fd), 0);
  }
  new_file f;
  ASSERT_EQ(f.create_private(cache, 0600, &names, "dst"), creation::YES);
  ASSERT_EQ(write(f.fd(), "new", 3), 3);
  ASSERT_EQ(f.close(), 0);
  ASSERT_TRUE(f.reopen());
  ASSERT_TRUE(f.rename_to("dst"));
  EXPECT_EQ(test_support::entries_of(dir).size(), 2u);
  EXPECT_EQ(f.remove_private(), private_removal::DONE);
  EXPECT_FALSE(f.in_private());
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{"dst"});
  int const fd = open(dst.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test_support::read_all(fd), "new");
  close(fd);
}

TEST_F(NewFile, private_directory_in_a_set_group_id_directory_is_still_private) {
  // The bit the parent passes on opens the directory to nobody, so it is no reason to
  // refuse it.
  std::string const shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02755), 0);
  dir_ref there;
  ASSERT_TRUE(pin_directory(&there, (shared + "/dst").c_str()));
  new_file f;
  ASSERT_EQ(f.create_private(there, 0600, &names, "dst"), creation::YES);
  struct stat st;
  ASSERT_EQ(fstat(f.private_fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02700u);
  EXPECT_EQ(f.discard(), 0);
  EXPECT_EQ(test_support::entries_of(shared), std::vector<std::string>{});
}

TEST_F(NewFile, private_file_leaves_its_directory_for_a_hidden_name) {
  new_file f;
  ASSERT_EQ(f.create_private(cache, 0600, &names, "dst"), creation::YES);
  ASSERT_TRUE(f.leave_private(&names));
  // The file is a hidden file of the destination's directory now, beside its emptied
  // directory until that is removed.
  ASSERT_NE(f.hidden_name(), nullptr);
  std::vector<std::string> outer = test_support::entries_of(dir);
  EXPECT_EQ(outer.size(), 2u);
  EXPECT_NE(std::find(outer.begin(), outer.end(), f.hidden_name()), outer.end());
  EXPECT_EQ(f.remove_private(), private_removal::DONE);
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{f.hidden_name()});
  EXPECT_EQ(f.discard(), 0);
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{});
}

TEST_F(NewFile, private_directory_that_cannot_be_made_leaves_nothing) {
  // The pinned directory is gone, so nothing can be made in it.
  std::string const sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  dir_ref here;
  ASSERT_TRUE(pin_directory(&here, (sub + "/x").c_str()));
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  new_file f;
  EXPECT_EQ(f.create_private(here, 0600, &names, "x"), creation::FAILED);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(f.in_private());
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.discard(), 0);
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{});
}

TEST_F(NewFile, adopted_directory_serves_the_names_under_it) {
  std::string const sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  int const fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  dir_ref here;
  std::string const name = sub + "/x";
  adopt_directory(&here, name.c_str(), fd);
  EXPECT_EQ(here.fd(), fd);
  // The same directory part finds it without opening anything; the descriptor, not the
  // name, is what is used, even once the name has moved.
  ASSERT_EQ(rename(sub.c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_TRUE(pin_directory(&here, (sub + "/y").c_str()));
  EXPECT_EQ(here.fd(), fd);
  new_file f;
  ASSERT_EQ(f.create_hidden(here, 0600, &names), creation::YES);
  EXPECT_EQ(test_support::entries_of(dir + "/moved").size(), 1u);
}

// Several placements pending at once, one of them placed already: the signal removes every
// hidden file still pending and nothing of the placed one.
TEST_F(NewFile, fatal_signal_removes_every_pending_hidden_file_and_keeps_the_placed_one) {
  int const status = killed_once_ready(
      [&] {
        auto *files = new new_file[4];
        for (int i = 0; i < 4; i++)
          if (files[i].create_hidden(cache, 0600, &names) != creation::YES)
            return false;
        return files[1].rename_to("dst");
      },
      [&] { EXPECT_EQ(test_support::entries_of(dir).size(), 4u); }, SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(test_support::entries_of(dir), std::vector<std::string>{"dst"});
}

} // namespace
