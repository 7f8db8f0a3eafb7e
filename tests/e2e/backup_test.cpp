// Backups of replaced destinations: their names, the verbose lines, and putting a backup
// back when the copy fails.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

namespace {

using Backup = E2E;

// One replacement of b by a. The test adds the operands after args, so a row holds just the
// options that steer the backup.
struct BackupCase {
  char const *name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> existing; // files present beside the destination b
  std::string backup;                // the backup name of b, empty for none
};

// Names the case in test listings and failure reports.
void PrintTo(BackupCase const &c, std::ostream *os) {
  *os << c.name;
}

// With b.~2~ alone present the next version is b.~3~, so gaps are not filled, and b.~9~ gives
// b.~10~. A --backup argument decides first, then VERSION_CONTROL, then the existing kind, which
// looks for numbered backups. A suffix shapes simple backups alone: -S .orig beside b.~1~ still
// gives b.~2~. Row names become part of test names, so they must be unique and hold just letters,
// digits and underscores.
BackupCase const kinds[] = {
    {"simple_by_default", {"-b"}, {}, {}, "b~"},
    {"existing_kind_without_numbered", {"--backup=existing"}, {}, {}, "b~"},
    {"existing_kind_with_numbered", {"-b"}, {}, {"b.~2~"}, "b.~3~"},
    {"numbered", {"--backup=numbered"}, {}, {}, "b.~1~"},
    {"numbered_after_nine", {"--backup=t"}, {}, {"b.~9~"}, "b.~10~"},
    {"simple_keyword_abbreviated", {"--backup=si"}, {}, {"b.~4~"}, "b~"},
    {"version_control_variable", {"-b"}, {"VERSION_CONTROL=numbered"}, {}, "b.~1~"},
    {"backup_argument_beats_the_variable", {"--backup=simple"}, {"VERSION_CONTROL=t"}, {}, "b~"},
    {"empty_argument_consults_the_variable", {"--backup="}, {"VERSION_CONTROL=t"}, {}, "b.~1~"},
    {"short_option_keeps_earlier_control", {"--backup=t", "-b"}, {}, {}, "b.~1~"},
    {"suffix_alone_selects_backups", {"-S", ".orig"}, {}, {}, "b.orig"},
    {"suffix_alone_with_numbered_backups_present", {"-S", ".orig"}, {}, {"b.~1~"}, "b.~2~"},
    {"suffix_with_numbered_kind", {"-S", ".orig"}, {"VERSION_CONTROL=numbered"}, {}, "b.~1~"},
    {"suffix_from_the_environment", {"-b"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {}, "b.bak"},
    {"suffix_option_beats_the_environment", {"-S", ".x"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {}, "b.x"},
    {"environment_suffix_alone_makes_no_backup", {}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {}, ""},
    {"none_makes_no_backup", {"--backup=none"}, {}, {}, ""},
};

class Kinds : public E2E, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(Kinds, replaced_destination_is_kept_under_its_backup_name) {
  BackupCase const &c = GetParam();
  write_file("a", "new");
  write_file("b", "old");
  for (auto const &f : c.existing)
    write_file(f, "earlier");
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-v", "a", "b"});
  RunResult r = run(args, {.env = c.env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("b"), "new");
  // Without a backup the run reports the removal of b on a line of its own; with one that line is
  // absent and the arrow line carries the backup name.
  if (c.backup.empty()) {
    EXPECT_EQ(r.out, "removed 'b'\n'a' -> 'b'\n");
  } else {
    EXPECT_EQ(r.out, "'a' -> 'b' (backup: '" + c.backup + "')\n");
    EXPECT_EQ(read_file(c.backup), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(Backup, Kinds, ::testing::ValuesIn(kinds),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Backup, no_backup_of_a_destination_that_does_not_exist) {
  write_file("a", "new");
  RunResult r = run({"-b", "-v", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a' -> 'b'\n");
  EXPECT_FALSE(exists("b~"));
}

// The simple backup of a is a~, which is the source here, so moving a there would lose the data to
// be copied. The refusal changes neither file, which is why both spellings can run against the
// same pair.
TEST_F(Backup, backup_that_would_destroy_the_source_is_refused) {
  write_file("a~", "source");
  write_file("a", "old");
  // The same directory entry under another spelling is the same source.
  for (std::string const source : {"a~", "./a~"}) {
    RunResult r = run({"-b", source, "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              prefix + "backing up 'a' would destroy source;  '" + source + "' not copied\n");
    EXPECT_EQ(read_file("a"), "old");
    EXPECT_EQ(read_file("a~"), "source");
  }
}

// a and b are one inode here, so source and destination are the same file. With a backup the run
// must still succeed and leave the data readable both as b and as b~.
TEST_F(Backup, two_names_of_one_file_with_a_backup) {
  write_file("a", "data");
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  RunResult r = run({"-b", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("b"), "data");
  EXPECT_EQ(read_file("b~"), "data");
}

// A 1 MiB source cannot fit the 64 KiB file system, so the write fails with ENOSPC.
TEST_F(Backup, failed_copy_makes_no_backup) {
  NEEDS_MOUNT("mount a small tmpfs");
  make_dir("mnt");
  ASSERT_EQ(shell("mount -t tmpfs -o size=64k tmpfs mnt"), 0);
  write_file("mnt/big", "old");
  // Equal content could also come from a copy put back later; an unchanged inode number shows that
  // the name still leads to the original file.
  ino_t const ino = lstat_of("mnt/big").st_ino;
  write_file("big", std::string(1 << 20, 'x'));
  RunResult r = run({"-b", "-v", "big", "mnt/big"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prefix + "error writing 'mnt/big': No space left on device\n");
  EXPECT_EQ(read_file("mnt/big"), "old");
  EXPECT_EQ(lstat_of("mnt/big").st_ino, ino);
  EXPECT_FALSE(exists("mnt/big~"));
  EXPECT_EQ(hidden_entries("mnt"), std::vector<std::string>{});
  // The checks since the mount use EXPECT, which goes on after a failure, so this line is reached;
  // an ASSERT among them could leave mnt mounted.
  shell("umount mnt");
}

// The source is 2 MiB and the limit 1 MiB, so the write stops with EFBIG. The expected message
// also shows that the run ended by itself and not through SIGXFSZ, whose default action kills the
// process.
TEST_F(Backup, copy_too_large_for_an_ordinary_user_makes_no_backup) {
  NEEDS_CHOWN("give a directory to nobody");
  make_dir("w", 0755);
  // Mode 0755 lets just the owner create entries, so without this the run would fail on
  // permissions before it met the size limit.
  ASSERT_EQ(chown(path("w").c_str(), 65534, 65534), 0);
  write_file("w/b", "old");
  ino_t const ino = lstat_of("w/b").st_ino;
  write_file("big", std::string(2 << 20, 'x'));
  RunResult r = run({"-b", "-v", "big", "w/b"}, {.as_nobody = true, .file_size_limit = 1 << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prefix + "error writing 'w/b': File too large\n");
  EXPECT_EQ(read_file("w/b"), "old");
  EXPECT_EQ(lstat_of("w/b").st_ino, ino);
  EXPECT_FALSE(exists("w/b~"));
  EXPECT_EQ(hidden_entries("w"), std::vector<std::string>{});
}

// Both sources land on d/f. The second moves the first one's content, X, to d/f.~1~, so a file
// made in this run can be replaced without losing it.
TEST_F(Backup, numbered_kind_replaces_a_file_made_earlier_in_the_run) {
  make_dir("x");
  make_dir("y");
  make_dir("d");
  write_file("x/f", "X");
  write_file("y/f", "Y");
  RunResult r = run({"--backup=numbered", "-t", "d", "x/f", "y/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("d/f"), "Y");
  EXPECT_EQ(read_file("d/f.~1~"), "X");

  // Other kinds refuse the second file.
  r = run({"--backup=simple", "-t", "d", "x/f", "y/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "will not overwrite just-created 'd/f' with 'y/f'\n");
  // d/f held Y from the first run. x/f moved it to d/f~ and took its place; a simple backup for
  // y/f would reuse the name d/f~ and lose that Y, and the refusal keeps both.
  EXPECT_EQ(read_file("d/f"), "X");
  EXPECT_EQ(read_file("d/f~"), "Y");
}

// The strip program exits with 1, so the failure comes after the copy has been written. b must
// still be the old file, down to its inode and its mode 0640, which differs from the default
// rwxr-xr-x.
TEST_F(Backup, failed_strip_makes_no_backup) {
  write_file("fail", "#!/bin/sh\nexit 1\n", 0755);
  write_file("a", "new");
  write_file("b", "old", 0640);
  ino_t const ino = lstat_of("b").st_ino;
  RunResult r = run({"-b", "-v", "-s", "--strip-program", path("fail"), "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prefix + "strip process terminated abnormally\n");
  EXPECT_EQ(read_file("b"), "old");
  EXPECT_EQ(lstat_of("b").st_ino, ino);
  EXPECT_EQ(lstat_of("b").st_mode & 07777, 0640u);
  EXPECT_FALSE(exists("b~"));
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

TEST_F(Backup, unwritable_directory_makes_no_backup) {
  NEEDS_OTHER_USER("run the program as nobody in a directory nobody does not own");
  write_file("a", "new");
  make_dir("d", 0755);
  write_file("d/a", "old");
  RunResult r = run({"-b", "a", "d"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create regular file 'd/a': Permission denied\n");
  EXPECT_FALSE(exists("d/a~"));
  EXPECT_EQ(read_file("d/a"), "old");
}

// The kernel's fs.protected_hardlinks setting: 1 when only a file's owner (or one who may
// read and write it) may link to it.
bool hard_links_protected() {
  FILE *f = fopen("/proc/sys/fs/protected_hardlinks", "r");
  int value = 0;
  bool const read = f != nullptr && fscanf(f, "%d", &value) == 1;
  if (f != nullptr)
    fclose(f);
  return read && value == 1;
}

TEST_F(Backup, user_refused_a_link_to_another_users_file_keeps_the_name_present) {
  if (!hard_links_protected())
    GTEST_SKIP() << "fs.protected_hardlinks is not 1, so the link is not refused";
  NEEDS_OTHER_USER("run the program as an ordinary user");
  NEEDS_TRACING("see which calls make the backup");
  if (sanitized)
    GTEST_SKIP() << "the sanitizer's run-time makes system calls of its own";
  // A directory nobody may write, holding a file of another user that nobody may read.
  make_dir("w", 0777);
  // A mode given to mkdir is cut by the umask, 0777 becoming 0755 under 022, so it is set again
  // explicitly.
  ASSERT_EQ(chmod(path("w").c_str(), 0777), 0);
  write_file("w/dst", "old", 0644);
  ASSERT_EQ(chown(path("w/dst").c_str(), 0, 0), 0);
  write_file("src", "new", 0644);
  // Under a faked root the file is nobody's own after all.
  if (shell("setpriv --reuid=65534 --regid=65534 --clear-groups ln w/dst w/probe 2>/dev/null") == 0)
    GTEST_SKIP() << "nobody may link to the file here: its owner is not really another user";
  // strace starts with the test's own rights, and setpriv drops them before it executes the
  // program, so the trace covers the run as nobody. The three traced calls are those the patterns
  // below look for.
  ASSERT_EQ(shell("strace -f -qq -o trace -e trace=linkat,renameat,renameat2 "
                  "setpriv --reuid=65534 --regid=65534 --clear-groups " VANTLE_PROGRAM
                  " -b -m 644 src w/dst 2>err"),
            0)
      << read_file("err");
  EXPECT_EQ(read_file("err"), "");
  EXPECT_EQ(read_file("w/dst"), "new");
  EXPECT_EQ(lstat_of("w/dst").st_uid, 65534u);
  EXPECT_EQ(read_file("w/dst~"), "old");
  // The backup still belongs to root, so it is the old file itself under a new name; a copy made
  // by nobody would belong to nobody.
  EXPECT_EQ(lstat_of("w/dst~").st_uid, 0u);
  EXPECT_EQ(hidden_entries("w"), std::vector<std::string>{});
  std::string const trace = read_file("trace");
  // No second name of the old file is needed: the file under the name is never renamed
  // away, the new one takes its place in the same step that moves it. Where the host
  // offers no such step the name is absent between two renames, which is what the
  // fallback run shows.
  EXPECT_FALSE(std::regex_search(trace, std::regex(R"(linkat\(\d+, "dst",)"))) << trace;
  if (getenv("VANTLE_E2E_HOST_FALLBACKS") == nullptr) {
    // In the exchange dst is the second name. The next pattern looks for dst as the first name of
    // a rename, which would mean that it was moved away.
    EXPECT_TRUE(std::regex_search(trace, std::regex(R"("dst", RENAME_EXCHANGE\) *= 0)"))) << trace;
    EXPECT_FALSE(std::regex_search(trace, std::regex(R"(renameat2?\(\d+, "dst",)"))) << trace;
  }
}

} // namespace
