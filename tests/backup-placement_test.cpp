// Putting a hidden new file in place, with and without a backup of what it replaces.
#include "backup-placement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "copy.h"
#include "diagnostics.h"
#include "test-support.h"

namespace {

ino_t inode_of(char const *name) {
  struct stat st;
  return lstat(name, &st) == 0 ? st.st_ino : 0;
}

class BackupPlacement : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    set_program_name("prog");
    ASSERT_TRUE(make_scratch("/tmp/backup-placement", true));
    ASSERT_EQ(system("echo new > src && echo old > dst"), 0);
  }
  // Places src over dst with backups of kind KIND, after SETUP (shell commands run once
  // the new file is ready). Returns how it ended.
  placement place(backup_type kind, char const *setup = nullptr) {
    cp_options x;
    cp_option_init(&x);
    x.backup_type = kind;
    copy_run run;
    pending_file p;
    // An unnamed file stays open: it is named and closed at the last step.
    if (!copy_prepare("src", "dst", &x, &run, &p) || (!p.file.unnamed() && p.file.close() != 0))
      return placement::FAILED;
    if (setup != nullptr && system(setup) != 0)
      return placement::FAILED;
    placement r = place_hidden(&p, &x, &run);
    if (r == placement::BACKED_UP)
      backup = p.backup;
    return r;
  }
  std::string backup;
};

TEST_F(BackupPlacement, without_backup_the_destination_is_replaced) {
  EXPECT_EQ(place(no_backups), placement::PLACED);
  EXPECT_EQ(test_support::text_of("dst"), "new\n");
  EXPECT_EQ(test_support::entries_of("."), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(BackupPlacement, old_file_becomes_the_backup_and_nothing_is_left_behind) {
  // A library that fakes root keeps records by inode, which the links and removals of
  // these cases reuse: what it answers then is another file's.
  NEEDS_REAL_METADATA("see the links and removals of the shell as they are");
  struct {
    char const *what;
    backup_type kind;
    char const *before; // shell commands run before the placement
    char const *backup; // the backup name expected
    std::vector<std::string> left;
  } const cases[] = {
      {"a first simple backup", simple_backups, "", "dst~", {"dst", "dst~", "src"}},
      {"a simple backup replacing an older one",
       simple_backups,
       "echo older > dst~",
       "dst~",
       {"dst", "dst~", "src"}},
      // A rename between two names of one file changes nothing: the second must go.
      {"a simple backup that is another name of the destination",
       simple_backups,
       "ln -f dst dst~",
       "dst~",
       {"dst", "dst~", "src"}},
      {"the next numbered backup",
       numbered_backups,
       "echo v1 > dst.~1~",
       "dst.~2~",
       {"dst", "dst.~1~", "dst.~2~", "src"}},
      // Another run takes the number meanwhile: it is never replaced.
      {"a numbered name taken meanwhile",
       numbered_backups,
       nullptr,
       "dst.~2~",
       {"dst", "dst.~1~", "dst.~2~", "src"}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(system("rm -f dst* && echo old > dst"), 0);
    ASSERT_EQ(system(c.before != nullptr ? c.before : ""), 0);
    ino_t const old_ino = inode_of("dst");
    char const *meanwhile = c.before == nullptr ? "echo taken > dst.~1~" : nullptr;
    EXPECT_EQ(place(c.kind, meanwhile), placement::BACKED_UP);
    EXPECT_EQ(backup, c.backup);
    EXPECT_EQ(test_support::text_of("dst"), "new\n");
    EXPECT_EQ(test_support::text_of(c.backup), "old\n");
    EXPECT_EQ(inode_of(c.backup), old_ino);
    EXPECT_EQ(test_support::entries_of("."), c.left);
    if (meanwhile != nullptr) {
      EXPECT_EQ(test_support::text_of("dst.~1~"), "taken\n");
    }
  }
}

// The backup name is looked for in the directory the descriptor holds, whatever its name
// leads to by then, and is given with the name the caller used for that directory.
TEST_F(BackupPlacement, backup_names_are_read_through_the_pinned_directory) {
  ASSERT_EQ(system("mkdir held && echo v3 > held/f.~3~ && echo old > held/f"), 0);
  dir_ref pinned;
  ASSERT_TRUE(pin_directory(&pinned, "held/f"));
  // The name now leads to a directory without numbered backups.
  ASSERT_EQ(system("mv held moved && mkdir held && echo old > held/f"), 0);
  struct {
    backup_type kind;
    char const *name;
    bool numbered;
  } const cases[] = {
      {numbered_existing_backups, "held/f.~4~", true},
      {numbered_backups, "held/f.~4~", true},
      {simple_backups, "held/f~", false},
  };
  for (auto const &c : cases) {
    copy_run run;
    bool numbered = !c.numbered;
    char *name =
        backup_name(pinned.get(), "held/f", c.kind, DEFAULT_BACKUP_SUFFIX, &run, &numbered);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(numbered, c.numbered);
    free(name);
  }
}

} // namespace
