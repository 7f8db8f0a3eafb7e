// The strip step of a placement: the program run on the new file where only this user can
// reach it, what it leaves taken back only while it is a regular file of this user's with
// one name, and the private directory removed once the file has left it.
#include "strip-step.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "copy.h"
#include "diagnostics.h"
#include "test-support.h"

namespace {

using test_support::make_file;
using test_support::ReportLocale;

constexpr char PREFIX[] = "strip-step_test: ";

// The program's own texts, as the translated locale has them.
std::string text(ReportLocale const &l, std::string const &english, std::string const &german) {
  return strncmp(l.name, "de_", 3) == 0 ? german : english;
}

// The report of a file the strip program left that is not taken back, FILE quoted.
std::string replaced_while_stripped(ReportLocale const &l, std::string const &file) {
  return PREFIX +
         text(l, "skipping file " + file + ", as it was replaced while being stripped",
              "Datei " + file +
                  " wird übersprungen, da sie beim Entfernen der Symboltabellen ersetzt wurde");
}

class StripStep : public test_support::PlacementTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the owner and the names of the file the program leaves");
    ASSERT_TRUE(start("strip-step_test", "/tmp/strip-step"));
    src = dir + "/src";
    dst = dir + "/dst";
    prog = dir + "/prog";
    ASSERT_TRUE(make_file(src, "A"));
  }
  // Makes the strip program a shell script with BODY; it is run on "./dst" in the directory
  // the new file is in.
  void program(std::string const &body) {
    ASSERT_TRUE(make_file(prog, "#!/bin/sh\n" + body, 0755));
    found.emplace(prog.c_str());
    ASSERT_EQ(found->command.err, 0);
    x.strip_program = prog.c_str();
    x.strip_command = &found->command;
  }
  // Makes P's new file from the source, in a private directory of its own.
  void prepare(pending_file *p) {
    ASSERT_TRUE(copy_prepare(src.c_str(), dst.c_str(), &x, &run, p));
    ASSERT_TRUE(p->file.in_private());
  }
  // What the scratch directory holds besides the source and the program.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (std::string const &name : test_support::entries_of(dir))
      if (name != "src" && name != "prog")
        names.push_back(name);
    return names;
  }

  copy_run run;
  std::optional<test_support::FoundStripProgram> found;
  std::string src, dst, prog;
};

// A strip program may write the file where it is or replace it with a new file of its own,
// as real ones do: either is what is placed, read through a descriptor of its own.
TEST_F(StripStep, file_left_by_the_program_is_taken_back_and_stays_private_until_placed) {
  struct {
    char const *what, *body;
  } const cases[] = {
      {"written where it is", "printf stripped >> \"$1\"\n"},
      {"replaced by a file of the program's", "cp \"$1\" new && printf stripped >> new && "
                                              "mv new \"$1\"\n"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    program(c.body);
    pending_file p;
    prepare(&p);
    bool stripped = false;
    EXPECT_EQ(test_support::capture_stderr([&] { stripped = strip_new_file(&p, &x); }), "");
    ASSERT_TRUE(stripped);
    EXPECT_EQ(test_support::contents(p.file.fd()), "Astripped");
    struct stat st;
    ASSERT_EQ(fstat(p.file.fd(), &st), 0);
    EXPECT_EQ(p.file.sb.st_ino, st.st_ino) << "the status is of the file taken back";
    EXPECT_EQ(p.file.sb.st_size, 9);
    // Until it is placed, the file is where only this user can reach it.
    EXPECT_TRUE(p.file.in_private());
    EXPECT_EQ(left().size(), 1u);
    ASSERT_EQ(copy_commit(&p, &x, &run), commit_result::YES);
    EXPECT_TRUE(remove_private(&p));
    EXPECT_EQ(left(), std::vector<std::string>{"dst"});
    EXPECT_EQ(test_support::text_of(dst), "Astripped");
    ASSERT_EQ(unlink(dst.c_str()), 0);
  }
}

// Whatever else the program leaves under the file's name is refused, with the error that
// kept it from being opened, and removed with the private directory; another file it was
// pointed at is left as it was.
TEST_F(StripStep, file_the_program_put_in_its_place_is_refused_and_nothing_of_it_is_left) {
  struct {
    char const *what, *body;
    int err; // the cause the report ends with; 0 for none
    bool needs_chown;
  } const cases[] = {
      {"none", "rm \"$1\"\n", ENOENT, false},
      {"a symbolic link to another file", "rm \"$1\" && ln -s ../src \"$1\"\n", ELOOP, false},
      {"a second name of another file", "rm \"$1\" && ln ../src \"$1\"\n", 0, false},
      // Opened, it would wait for a writer: the deadline ends the test.
      {"a FIFO", "rm \"$1\" && mkfifo \"$1\"\n", 0, false},
      {"the file given to another user", "chown 65534 \"$1\"\n", 0, true},
  };
  bool const can_chown = needs::probe_chown().empty();
  test_support::in_report_locales([&](ReportLocale const &l) {
    for (auto const &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.needs_chown && !can_chown)
        continue;
      program(c.body);
      pending_file p;
      prepare(&p);
      test_support::Deadline const limit(10);
      bool stripped = true;
      std::string const err =
          test_support::capture_stderr([&] { stripped = strip_new_file(&p, &x); });
      EXPECT_FALSE(stripped);
      EXPECT_EQ(err, replaced_while_stripped(l, test_support::quoted(l, dst)) +
                         (c.err != 0 ? std::string(": ") + strerror(c.err) : "") + "\n");
      EXPECT_FALSE(p.file.is_open());
      EXPECT_FALSE(p.file.in_private());
      EXPECT_EQ(left(), std::vector<std::string>{});
      struct stat st;
      ASSERT_EQ(lstat(src.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(test_support::text_of(src), "A");
    }
  });
  if (!can_chown)
    GTEST_SKIP() << "not checked: a file given to another user (this process cannot give files "
                    "away)";
}

// A directory left under the file's name cannot be removed as the file would be: the run
// ends, naming the removal that failed and its own cause, not that of the directory around
// it, which then cannot go either.
TEST_F(StripStep, directory_the_program_leaves_ends_the_run_with_the_failed_removal) {
  test_support::in_report_locales([&](ReportLocale const &l) {
    program("rm \"$1\" && mkdir \"$1\"\n");
    pending_file p;
    prepare(&p);
    std::string const expected =
        replaced_while_stripped(l, test_support::quoted(l, dst)) + "\n" + PREFIX +
        text(l, "cannot unlink " + dst, dst + " kann nicht gelöscht werden") + ": " +
        strerror(EISDIR) + "\n";
    EXPECT_EXIT((void)strip_new_file(&p, &x), ::testing::ExitedWithCode(EXIT_FAILURE),
                ::testing::Eq(expected));
    // What the program left stays, for this process's record to remove.
    char *path = p.file.private_path();
    std::string const left_there = std::string(path) + "/dst";
    free(path);
    EXPECT_EQ(rmdir(left_there.c_str()), 0) << strerror(errno);
  });
}

// Once the file has left it, the private directory is removed only if its name still holds
// it; another directory put there meanwhile is left with what it holds, reported with no
// cause, whatever errno said before, and forgotten.
TEST_F(StripStep, private_directory_whose_name_holds_another_is_left_and_reported) {
  test_support::in_report_locales([&](ReportLocale const &l) {
    program("printf stripped >> \"$1\"\n");
    std::string made;
    {
      pending_file p;
      prepare(&p);
      ASSERT_TRUE(strip_new_file(&p, &x));
      ASSERT_EQ(copy_commit(&p, &x, &run), commit_result::YES);
      char *path = p.file.private_path();
      made = path;
      free(path);
      ASSERT_EQ(rename(made.c_str(), (dir + "/moved").c_str()), 0);
      ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
      ASSERT_TRUE(make_file(made + "/theirs", "T"));
      bool removed = true;
      std::string const err = test_support::capture_stderr([&] {
        errno = EEXIST;
        removed = remove_private(&p);
      });
      EXPECT_FALSE(removed);
      std::string const name = test_support::quoted(l, made);
      EXPECT_EQ(err, PREFIX +
                         text(l, "cannot remove " + name, name + " kann nicht entfernt werden") +
                         "\n");
      EXPECT_FALSE(p.file.in_private());
    }
    // The placement's end touched neither directory.
    EXPECT_EQ(test_support::entries_of(made), std::vector<std::string>{"theirs"});
    EXPECT_EQ(test_support::entries_of(dir + "/moved"), std::vector<std::string>{});
    EXPECT_EQ(test_support::text_of(dst), "Astripped");
    ASSERT_TRUE(test_support::remove_tree(made));
    ASSERT_EQ(rmdir((dir + "/moved").c_str()), 0);
    ASSERT_EQ(unlink(dst.c_str()), 0);
  });
}

} // namespace
