// The checks of a destination before anything is copied.
#include "destination-checks.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "diagnostics.h"
#include "file-set.h"
#include "test-support.h"

namespace {

// Lays out the files the table needs: src, an ordinary file, a directory, twin as a hard link to
// src, and plain to stand where a path wants a directory. Names in the tests are relative to this
// directory.
class DestinationChecks : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("tell a file made and removed from the next one in its place");
    set_program_name("prog");
    ASSERT_TRUE(make_scratch("/tmp/destination-checks", true));
    ASSERT_EQ(system("echo s > src && echo d > file && mkdir sub && ln src twin && "
                     "echo f > plain"),
              0);
  }
};

TEST_F(DestinationChecks, each_destination_is_absent_replaceable_or_refused_with_its_reason) {
  struct {
    char const *src, *dst;
    backup_type backups;
    destination_state expected;
    char const *err;    // the diagnostic, after "prog: "
    char const *backup; // the backup name given, or null
    bool replaces;      // a file was found under the name
  } const cases[] = {
      {"src", "none", no_backups, destination_state::ABSENT, "", nullptr, false},
      {"src", "absent/dir/x", no_backups, destination_state::ABSENT, "", nullptr, false},
      {"src", "file", no_backups, destination_state::REPLACEABLE, "", nullptr, true},
      {"src", "file", simple_backups, destination_state::REPLACEABLE, "", "file~", true},
      {"src", "sub", no_backups, destination_state::REFUSED,
       "cannot overwrite directory 'sub' with non-directory\n", nullptr, true},
      {"src", "src", no_backups, destination_state::REFUSED, "'src' and 'src' are the same file\n",
       nullptr, true},
      {"src", "./src", simple_backups, destination_state::REFUSED,
       "'src' and './src' are the same file\n", nullptr, true},
      // Another name of the source is replaced by a copy.
      {"src", "twin", no_backups, destination_state::REPLACEABLE, "", nullptr, true},
      {"file~", "file", simple_backups, destination_state::REFUSED,
       "backing up 'file' would destroy source;  'file~' not copied\n", "file~", true},
      {"src", "plain/x", no_backups, destination_state::REFUSED,
       "cannot stat 'plain/x': Not a directory\n", nullptr, false},
  };
  // file~ is both a source in the table and the name a simple backup of file would take. Backing
  // up file while copying file~ onto it would replace the source, hence that refusal; with src as
  // the source the same backup name is accepted.
  ASSERT_EQ(system("echo b > file~"), 0);
  // The cases share one set of files, so the table works only because check_destination decides
  // without moving them: file must still be there when file~ is to be copied onto it.
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    cp_options x;
    cp_option_init(&x);
    x.backup_type = c.backups;
    copy_run run;
    pending_file p;
    // The caller supplies both names and the source's status; replaces and backup are what the
    // check fills in.
    p.src_name = c.src;
    p.dst_name = c.dst;
    ASSERT_EQ(stat(c.src, &p.src_sb), 0);
    destination_state got;
    std::string err = test_support::capture_stderr([&] { got = check_destination(&p, &x, &run); });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(err, c.err[0] ? std::string("prog: ") + c.err : "");
    EXPECT_EQ(p.replaces, c.replaces);
    // A null in the table leaves the backup name unchecked; it does not demand a null one.
    if (c.backup != nullptr) {
      ASSERT_NE(p.backup, nullptr);
      EXPECT_EQ(std::string(p.backup), c.backup);
    }
  }
}

TEST_F(DestinationChecks, file_made_earlier_in_the_run_is_not_overwritten) {
  cp_options x;
  cp_option_init(&x);
  copy_run run;
  dest_info_init(&run, 1);
  pending_file p;
  p.src_name = "src";
  p.dst_name = "file";
  ASSERT_EQ(stat("src", &p.src_sb), 0);
  // The first check passes with the same names and options, so the later refusal comes from the
  // record of file added in between.
  EXPECT_EQ(check_destination(&p, &x, &run), destination_state::REPLACEABLE);
  struct stat made;
  ASSERT_EQ(lstat("file", &made), 0);
  record_file(run.dest_info, "file", &made);
  std::string err = test_support::capture_stderr(
      [&] { EXPECT_EQ(check_destination(&p, &x, &run), destination_state::REFUSED); });
  EXPECT_EQ(err, "prog: will not overwrite just-created 'file' with 'src'\n");
  // Numbered backups keep every version, so they may.
  x.backup_type = numbered_backups;
  // The record of file is still in the set; changing the backup type alone turns the refusal
  // round.
  EXPECT_EQ(check_destination(&p, &x, &run), destination_state::REPLACEABLE);
}

} // namespace
