// The new file of a placement: its ways of being made, its names, and its removal on every
// way out.
#include "new-file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test-support.h"

namespace {

class NewFile : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the modes and entries the kernel gives");
    ASSERT_TRUE(make_scratch("/tmp/new-file"));
    dst = dir + "/dst";
    ASSERT_TRUE(pin_directory(&cache, dst.c_str()));
  }
  // Makes the file PATH holding TEXT.
  static bool make_file(std::string const &path, std::string const &text) {
    int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool const written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    return fd >= 0 && close(fd) == 0 && written;
  }
  std::string dst;
  dir_ref cache;
  name_source names;
};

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

// The hidden name drawn next from NAMES is another's already, a file or a link to a name
// not there yet: each way of taking a hidden name passes over it to a fresh one, without
// opening, following or replacing what is there, and leaves it out of what a signal
// removes. Each case runs in a child that the signal then ends, in a directory of its own.
TEST_F(NewFile, hidden_name_taken_already_is_passed_over_and_left_to_its_taker) {
  enum class way { CREATE_HIDDEN, CREATE_PRIVATE, LEAVE_PRIVATE, LINK_HIDDEN };
  struct {
    char const *what;
    way how;
    size_t made; // entries the child makes beside the taker's
  } const ways[] = {
      {"create_hidden", way::CREATE_HIDDEN, 1},
      {"create_private", way::CREATE_PRIVATE, 1},
      {"leave_private", way::LEAVE_PRIVATE, 2}, // the file and its emptied directory
      {"link_hidden", way::LINK_HIDDEN, 1},
  };
  bool linkable = false;
  {
    new_file probe;
    naming_way how_named = naming_way::DESCRIPTOR;
    host_result how = host_result::FAILED;
    linkable = probe.create_unnamed(cache, 0600) == creation::YES &&
               probe.link_hidden(&how_named, &names, &how);
    EXPECT_EQ(probe.discard(), 0);
  }
  for (auto const &w : ways)
    for (bool const link : {false, true}) {
      std::string const here = dir + "/" + w.what + (link ? "-link" : "-file");
      SCOPED_TRACE(here);
      if (w.how == way::LINK_HIDDEN && !linkable)
        continue;
      ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
      dir_ref in_here;
      ASSERT_TRUE(pin_directory(&in_here, (here + "/dst").c_str()));
      // Whether the one entry of HERE besides the child's is still the taker's, as it was.
      auto taker_intact = [&] {
        size_t takers = 0;
        for (std::string const &e : test_support::entries_of(here)) {
          std::string const path = here + "/" + e;
          struct stat st;
          char target[16] = {};
          if (lstat(path.c_str(), &st) != 0)
            return false;
          if (link ? S_ISLNK(st.st_mode) && readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                         std::string(target) == "victim"
                   : S_ISREG(st.st_mode) && test_support::text_of(path) == "taker's")
            takers++;
        }
        return takers == 1 && access((here + "/victim").c_str(), F_OK) != 0;
      };
      test_support::ChildEnd const end = test_support::killed_once_ready(
          [&] {
            name_source fresh;
            auto *f = new new_file;
            if (w.how == way::LEAVE_PRIVATE &&
                f->create_private(in_here, 0600, &fresh, "dst") != creation::YES)
              return false;
            if (w.how == way::LINK_HIDDEN && f->create_unnamed(in_here, 0600) != creation::YES)
              return false;
            // The names come from the batch drawn already; the next one is given away.
            free(new_hidden_name(&fresh));
            name_source ahead = fresh;
            char *next = new_hidden_name(&ahead);
            std::string const taken = here + "/" + next;
            free(next);
            if (link ? symlink("victim", taken.c_str()) != 0 : !make_file(taken, "taker's"))
              return false;
            naming_way how_named = naming_way::DESCRIPTOR;
            host_result how = host_result::FAILED;
            switch (w.how) {
            case way::CREATE_HIDDEN:
              return f->create_hidden(in_here, 0600, &fresh) == creation::YES;
            case way::CREATE_PRIVATE:
              return f->create_private(in_here, 0600, &fresh, "dst") == creation::YES;
            case way::LEAVE_PRIVATE:
              return f->leave_private(&fresh);
            case way::LINK_HIDDEN:
              return f->link_hidden(&how_named, &fresh, &how);
            }
            return false;
          },
          [&] {
            EXPECT_EQ(test_support::entries_of(here).size(), 1 + w.made);
            EXPECT_TRUE(taker_intact());
          },
          SIGTERM);
      EXPECT_EQ(end.signal, SIGTERM) << "exit status " << end.status;
      EXPECT_EQ(test_support::entries_of(here).size(), 1u);
      EXPECT_TRUE(taker_intact());
    }
  if (!linkable)
    GTEST_SKIP() << "unnamed files cannot be linked in here: link_hidden not tried";
}

} // namespace
