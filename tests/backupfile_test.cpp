#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "backupfile.h"
#include "diagnostics.h"
#include "needs.h"
#include "test-support.h"

namespace {

using test_support::become_nobody;
using test_support::in_child;
using test_support::read_all;

// The backup name of FILE as named from the working directory, with no catalogue.
char *backup_file_name(char const *file, backup_type kind, char const *suffix, bool *numbered) {
  return backup_file_name_at(nullptr, AT_FDCWD, file, kind, suffix, numbered);
}

// Ends the process after a failed match, as the program's own exit function does.
[[noreturn]] void argmatch_exit_failure() {
  exit(exit_failure);
}

// What a child hands back through in_child: a short text, or why it could not make it.
struct child_text {
  char text[256];
  char failure[64];
  child_text &set(std::string const &s) {
    snprintf(text, sizeof text, "%s", s.c_str());
    return *this;
  }
  child_text &fail(char const *why) {
    snprintf(failure, sizeof failure, "%s", why);
    return *this;
  }
};

std::string backup_name(std::string const &file, backup_type kind,
                        char const *suffix = DEFAULT_BACKUP_SUFFIX) {
  bool numbered;
  char *s = backup_file_name(file.c_str(), kind, suffix, &numbered);
  std::string result(s);
  free(s);
  return result;
}

// Each test runs in a fresh directory that is also the working directory, so that names
// without a slash are looked up in it.
class BackupName : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(make_scratch("backupfile_test.", true));
    // Open to everyone, so that a child running as nobody reaches its subdirectories.
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  }

  // Creates the directory DIR (unless it is ".") holding empty files named ENTRIES, in
  // the order given.
  static void make_dir_with(std::string const &dir, std::vector<char const *> const &entries) {
    if (dir != ".") {
      ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << dir;
    }
    for (char const *e : entries) {
      int fd = open((dir + "/" + e).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_LE(0, fd) << e;
      close(fd);
    }
  }
};

TEST_F(BackupName, depends_on_the_kind_and_the_numbered_backups_already_there) {
  struct {
    backup_type kind;
    char const *suffix;
    char const *dir; // where ENTRIES are made, relative to the case's own directory
    std::vector<char const *> entries;
    char const *file;
    char const *expected;
  } const cases[] = {
      {simple_backups, "~", ".", {"f.~3~"}, "f", "f~"},
      {simple_backups, ".orig", ".", {}, "f", "f.orig"},
      {simple_backups, "~", "dir", {"f.~3~"}, "dir/f", "dir/f~"},

      {numbered_backups, "~", ".", {}, "f", "f.~1~"},
      {numbered_backups, "~", ".", {"f.~1~", "f.~3~"}, "f", "f.~4~"},
      {numbered_backups, "~", ".", {"f.~3~", "f.~1~"}, "f", "f.~4~"},
      {numbered_backups, "~", ".", {"f.~9~"}, "f", "f.~10~"},
      {numbered_backups, "~", ".", {"f.~99~", "f.~100~"}, "f", "f.~101~"},
      {numbered_backups, "~", ".", {"f.~100~", "f.~99~"}, "f", "f.~101~"},
      // The directory lists entries in an order of its own; with many of them, higher
      // and longer versions come before lower and shorter ones somewhere in the list.
      {numbered_backups, "~", ".", {"f.~9~", "f.~10~", "f.~99~", "f.~8~"}, "f", "f.~100~"},
      {numbered_backups,
       "~",
       ".",
       {"f.~1~", "f.~2~", "f.~3~", "f.~4~", "f.~5~", "f.~6~", "f.~7~", "f.~8~", "f.~9~", "f.~10~",
        "f.~11~", "f.~12~"},
       "f",
       "f.~13~"},
      {numbered_backups,
       "~",
       ".",
       {"f.~8~", "f.~9~", "f.~98~", "f.~99~", "f.~100~", "f.~101~"},
       "f",
       "f.~102~"},
      // Six digits fill the first buffer exactly; seven make the scan grow it.
      {numbered_backups, "~", ".", {"f.~123456~"}, "f", "f.~123457~"},
      {numbered_backups, "~", ".", {"f.~999999~"}, "f", "f.~1000000~"},
      {numbered_backups, "~", ".", {"f.~9~", "f.~12345678~"}, "f", "f.~12345679~"},
      {numbered_backups,
       "~",
       ".",
       {"f.~0~", "f.~01~", "f.~2", "f.~2~x", "f.~2a~", "g.~5~", "ff.~5~", "f.~~", "f~"},
       "f",
       "f.~1~"},
      {numbered_backups, "~", "dir", {"f.~2~"}, "dir/f", "dir/f.~3~"},
      // Backups beside the case's directory belong to another file; a missing directory
      // holds no backups.
      {numbered_backups, "~", ".", {"f.~5~"}, "missing/f", "missing/f.~1~"},
      {numbered_backups, "~", "dir", {"f.~5~"}, "dir/g", "dir/g.~1~"},

      {numbered_existing_backups, "~", ".", {}, "f", "f~"},
      {numbered_existing_backups, ".orig", ".", {}, "f", "f.orig"},
      {numbered_existing_backups,
       ".a-suffix-longer-than-a-version",
       ".",
       {},
       "f",
       "f.a-suffix-longer-than-a-version"},
      {numbered_existing_backups, "~", ".", {"f.~0~", "f.~2a~"}, "f", "f~"},
      {numbered_existing_backups, "~", ".", {"f.~2~"}, "f", "f.~3~"},
      {numbered_existing_backups, ".orig", ".", {"f.~9~"}, "f", "f.~10~"},
      {numbered_existing_backups, "~", "dir", {"f.~2~"}, "dir/f", "dir/f.~3~"},
  };
  int n = 0;
  for (auto const &c : cases) {
    std::string const case_dir = "case" + std::to_string(n++);
    SCOPED_TRACE(case_dir + ": " + c.file + " kind " + std::to_string(c.kind) + " suffix " +
                 c.suffix);
    ASSERT_EQ(0, mkdir(case_dir.c_str(), 0755));
    ASSERT_EQ(0, chdir(case_dir.c_str()));
    make_dir_with(c.dir, c.entries);
    std::string const name = backup_name(c.file, c.kind, c.suffix);
    ASSERT_EQ(0, chdir(dir.c_str()));
    EXPECT_EQ(c.expected, name);
  }
}

TEST_F(BackupName, tells_whether_the_name_is_numbered) {
  struct {
    backup_type kind;
    std::vector<char const *> existing;
    char const *name;
    bool numbered;
  } const cases[] = {
      {simple_backups, {"f.~3~"}, "f~", false},
      {numbered_existing_backups, {}, "f~", false},
      {numbered_existing_backups, {"f.~3~"}, "f.~4~", true},
      {numbered_existing_backups, {"f.~9~"}, "f.~10~", true},
      {numbered_backups, {}, "f.~1~", true},
  };
  int i = 0;
  for (auto const &c : cases) {
    std::string const sub = "d" + std::to_string(i++);
    make_dir_with(sub, c.existing);
    bool numbered = !c.numbered;
    char *s = backup_file_name((sub + "/f").c_str(), c.kind, DEFAULT_BACKUP_SUFFIX, &numbered);
    EXPECT_EQ(std::string(s), sub + "/" + c.name);
    EXPECT_EQ(numbered, c.numbered) << c.name;
    free(s);
  }
}

TEST_F(BackupName, unreadable_directory_counts_as_holding_no_backups) {
  NEEDS_OTHER_USER("read the directory first and to become nobody");
  make_dir_with("locked", {"f.~2~"});
  ASSERT_EQ(0, chmod("locked", 0));
  // Root reads the directory despite its mode, so the backup there is found.
  ASSERT_EQ("locked/f.~3~", backup_name("locked/f", numbered_backups));

  child_text const out = in_child([] {
    child_text t{};
    if (!become_nobody())
      return t.fail("cannot become nobody");
    return t.set(backup_name("locked/f", numbered_backups) + "\n" +
                 backup_name("locked/f", numbered_existing_backups));
  });
  ASSERT_STREQ("", out.failure);
  EXPECT_STREQ("locked/f.~1~\nlocked/f~", out.text);
}

TEST_F(BackupName, name_past_the_file_system_limit_is_cut_and_ends_in_a_tilde) {
  if (pathconf(".", _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "the scratch file system's name limit is not 255 bytes";
  ASSERT_EQ(0, mkdir("dir", 0755));
  struct {
    backup_type kind;
    char const *suffix;
    char const *dir;
    size_t baselen;
    size_t kept; // bytes of the base name left in the backup name
    char const *tail;
  } const cases[] = {
      {simple_backups, "~", "", 255, 254, "~"},
      {simple_backups, "~", "", 254, 254, "~"}, // 255 bytes: fits
      {simple_backups, "~", "", 300, 254, "~"},
      {simple_backups, ".orig", "dir/", 251, 251, "~"},
      {simple_backups, ".orig", "dir/", 250, 250, ".orig"},
      {numbered_backups, "~", "", 253, 253, "~"},
      {numbered_backups, "~", "dir/", 252, 252, "~"},
      {numbered_backups, "~", "dir/", 251, 251, ".~1~"},
      {numbered_existing_backups, ".orig", "dir/", 251, 251, "~"},
      // The limit of a directory that cannot be asked is 255 as well.
      {simple_backups, ".orig", "missing/", 251, 251, "~"},
  };
  for (auto const &c : cases) {
    std::string const base(c.baselen, 'a');
    std::string const file = c.dir + base;
    SCOPED_TRACE(std::string(c.dir) + "<" + std::to_string(c.baselen) + " bytes> kind " +
                 std::to_string(c.kind) + " suffix " + c.suffix);
    EXPECT_EQ(c.dir + base.substr(0, c.kept) + c.tail, backup_name(file, c.kind, c.suffix));
  }
}

// Sets or unsets VERSION_CONTROL for one scope and restores the old state afterwards.
class version_control_env {
public:
  explicit version_control_env(char const *value) {
    if (char const *old = getenv("VERSION_CONTROL"))
      saved_ = old, had_ = true;
    if (value)
      setenv("VERSION_CONTROL", value, 1);
    else
      unsetenv("VERSION_CONTROL");
  }
  ~version_control_env() {
    if (had_)
      setenv("VERSION_CONTROL", saved_.c_str(), 1);
    else
      unsetenv("VERSION_CONTROL");
  }
  version_control_env(version_control_env const &) = delete;
  version_control_env &operator=(version_control_env const &) = delete;

private:
  std::string saved_;
  bool had_ = false;
};

// The record of a run, freed with the test.
struct Catalog {
  Catalog() : c(backup_catalog_new()) {}
  ~Catalog() { backup_catalog_free(c); }
  Catalog(Catalog const &) = delete;
  Catalog &operator=(Catalog const &) = delete;

  std::string name(std::string const &file, backup_type kind, int dirfd = AT_FDCWD) {
    bool numbered;
    char *s = backup_file_name_at(c, dirfd, file.c_str(), kind, DEFAULT_BACKUP_SUFFIX, &numbered);
    std::string result(s);
    free(s);
    return result;
  }
  backup_catalog *c;
};

void touch(std::string const &name) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_LE(0, fd) << name;
  close(fd);
}

TEST_F(BackupName, run_record_reads_each_directory_at_its_first_look_only) {
  make_dir_with("d", {"f.~2~", "g.~5~"});
  make_dir_with("e", {"f.~8~"});
  Catalog run;
  EXPECT_EQ("d/f.~3~", run.name("d/f", numbered_backups));
  // Backups made behind the record's back are not seen: the directory is not read again,
  // by the same name or by another name of the same directory.
  touch("d/f.~6~");
  touch("d/g.~9~");
  touch("d/h.~1~");
  EXPECT_EQ("d/f.~3~", run.name("d/f", numbered_backups));
  EXPECT_EQ("d/g.~6~", run.name("d/g", numbered_existing_backups));
  EXPECT_EQ("./d/h~", run.name("./d/h", numbered_existing_backups));
  EXPECT_EQ("e/../d/f.~3~", run.name("e/../d/f", numbered_backups));
  // Another directory is read at its own first look.
  EXPECT_EQ("e/f.~9~", run.name("e/f", numbered_backups));
  // A new record, as a new run has, reads again; so does every call without one.
  EXPECT_EQ("d/f.~7~", Catalog().name("d/f", numbered_backups));
  EXPECT_EQ("d/f.~7~", backup_name("d/f", numbered_backups));
}

TEST_F(BackupName, run_record_learns_every_name_of_the_directory_in_one_read) {
  make_dir_with(".", {"a.~3~", "a.~12~", "a.~9~", "b.~9~", "c.~100~", "c.~99~", "x.~1~.~2~",
                      "e.~999999~", "e.~12345678~", "plain"});
  Catalog run;
  struct {
    char const *file;
    backup_type kind;
    char const *expected;
  } const cases[] = {
      {"a", numbered_backups, "a.~13~"},
      {"b", numbered_backups, "b.~10~"},
      {"c", numbered_existing_backups, "c.~101~"},
      {"e", numbered_backups, "e.~12345679~"},
      // The version is the last one in the name: x.~1~.~2~ is a backup of x.~1~, not of x.
      {"x.~1~", numbered_backups, "x.~1~.~3~"},
      {"x", numbered_existing_backups, "x~"},
      {"x", numbered_backups, "x.~1~"},
      {"plain", numbered_existing_backups, "plain~"},
      {"a", simple_backups, "a~"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " kind " + std::to_string(c.kind));
    EXPECT_EQ(c.expected, run.name(c.file, c.kind));
  }
}

TEST_F(BackupName, run_record_ignores_names_that_only_look_like_versions) {
  make_dir_with(".", {"f.~0~", "f.~01~", "f.~2", "f.~2~x", "f.~2a~", "f.~~", "f~", "f.~-3~",
                      "f.~+4~", "f.~ 5~", ".~6~", "f~~", "f.~7~~", "g.~5~", "ff.~5~"});
  Catalog run;
  EXPECT_EQ("f~", run.name("f", numbered_existing_backups));
  EXPECT_EQ("f.~1~", run.name("f", numbered_backups));
  EXPECT_EQ("g.~6~", run.name("g", numbered_existing_backups));
}

TEST_F(BackupName, run_record_is_kept_current_by_the_backups_made) {
  make_dir_with("d", {"f.~2~"});
  Catalog run;
  EXPECT_EQ("d/g~", run.name("d/g", numbered_existing_backups));
  struct {
    char const *made; // the backup made, as the engine tells it
    char const *file;
    backup_type kind;
    char const *expected;
  } const steps[] = {
      {"d/f.~3~", "d/f", numbered_backups, "d/f.~4~"},
      // A lower version made elsewhere meanwhile lowers nothing.
      {"d/f.~1~", "d/f", numbered_backups, "d/f.~4~"},
      {"d/f.~9~", "d/f", numbered_backups, "d/f.~10~"},
      // The first numbered backup of a name turns the existing kind numbered for it.
      {"d/g.~1~", "d/g", numbered_existing_backups, "d/g.~2~"},
      // A simple name says nothing about versions.
      {"d/h~", "d/h", numbered_existing_backups, "d/h~"},
      // Told by another name of the same directory.
      {"./d/f.~11~", "d/f", numbered_backups, "d/f.~12~"},
  };
  for (auto const &s : steps) {
    SCOPED_TRACE(s.made);
    backup_taken(run.c, AT_FDCWD, s.made);
    EXPECT_EQ(s.expected, run.name(s.file, s.kind));
  }
  // A directory the record has not read learns nothing: its first look reads it.
  make_dir_with("e", {"f.~4~"});
  backup_taken(run.c, AT_FDCWD, "e/f.~20~");
  EXPECT_EQ("e/f.~5~", run.name("e/f", numbered_backups));
}

TEST_F(BackupName, name_found_taken_is_never_replaced_and_the_next_is_tried) {
  make_dir_with(".", {"f", "f.~1~"});
  Catalog run;
  std::string backup = run.name("f", numbered_backups);
  ASSERT_EQ("f.~2~", backup);
  // Another run makes the next two backups after the directory was read.
  touch("f.~2~");
  touch("f.~3~");
  int tries = 0;
  while (link("f", backup.c_str()) != 0) {
    ASSERT_EQ(EEXIST, errno) << backup;
    ASSERT_LT(++tries, 5) << backup;
    backup_taken(run.c, AT_FDCWD, backup.c_str());
    backup = run.name("f", numbered_backups);
  }
  EXPECT_EQ("f.~4~", backup);
  EXPECT_EQ(2, tries);
  backup_taken(run.c, AT_FDCWD, backup.c_str());
  EXPECT_EQ("f.~5~", run.name("f", numbered_backups));
}

TEST_F(BackupName, run_record_tries_an_unreadable_directory_again_at_the_next_look) {
  NEEDS_CHOWN("give the directory to nobody");
  NEEDS_OTHER_USER("be refused the directory as nobody");
  make_dir_with("locked", {"f.~2~"});
  ASSERT_EQ(0, chmod("locked", 0));
  ASSERT_EQ(0, chown("locked", 65534, 65534));
  child_text const out = in_child([] {
    child_text t{};
    if (!become_nobody())
      return t.fail("cannot become nobody");
    Catalog run;
    std::string text = run.name("locked/f", numbered_backups) + "\n";
    if (chmod("locked", 0755) != 0)
      return t.fail("chmod");
    text += run.name("locked/f", numbered_backups);
    return t.set(text);
  });
  ASSERT_STREQ("", out.failure);
  EXPECT_STREQ("locked/f.~1~\nlocked/f.~3~", out.text);
}

TEST_F(BackupName, directory_given_by_descriptor_is_read_through_it) {
  make_dir_with("d", {"f.~2~"});
  make_dir_with("d/sub", {"f.~7~"});
  int const dirfd = open("d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_LE(0, dirfd);
  // The name moves away; the descriptor still reaches the directory.
  ASSERT_EQ(0, rename("d", "moved"));
  Catalog run;
  EXPECT_EQ("f.~3~", run.name("f", numbered_backups, dirfd));
  EXPECT_EQ("sub/f.~8~", run.name("sub/f", numbered_existing_backups, dirfd));
  // The record knows the directory, not the way it was reached.
  touch("moved/f.~5~");
  EXPECT_EQ("moved/f.~3~", run.name("moved/f", numbered_backups));
  backup_taken(run.c, dirfd, "f.~3~");
  EXPECT_EQ("moved/f.~4~", run.name("moved/f", numbered_backups));
  // Without a record the descriptor's directory is read as it is now.
  bool numbered;
  char *s =
      backup_file_name_at(nullptr, dirfd, "f", numbered_backups, DEFAULT_BACKUP_SUFFIX, &numbered);
  EXPECT_EQ(std::string("f.~6~"), s);
  free(s);
  close(dirfd);
}

TEST(BackupKind, keywords_and_their_abbreviations_name_kinds) {
  struct {
    char const *keyword;
    backup_type expected;
  } const cases[] = {
      {"none", no_backups},
      {"off", no_backups},
      {"simple", simple_backups},
      {"never", simple_backups},
      {"existing", numbered_existing_backups},
      {"nil", numbered_existing_backups},
      {"numbered", numbered_backups},
      {"t", numbered_backups},
      {"nu", numbered_backups},
      {"ne", simple_backups},
      {"no", no_backups},
      {"e", numbered_existing_backups},
      {"ni", numbered_existing_backups},
      {"s", simple_backups},
      {"of", no_backups},
      {"", numbered_existing_backups},
  };
  version_control_env env("never"); // get_version itself never looks at it
  for (auto const &c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(c.expected, get_version("backup type", c.keyword, argmatch_exit_failure));
  }
  EXPECT_EQ(numbered_existing_backups, get_version("backup type", nullptr, argmatch_exit_failure));
}

TEST(BackupKind, missing_argument_consults_the_environment) {
  struct {
    char const *env; // null: unset
    char const *arg;
    backup_type expected;
  } const cases[] = {
      {nullptr, nullptr, numbered_existing_backups},
      {nullptr, "", numbered_existing_backups},
      {"", nullptr, numbered_existing_backups},
      {"never", nullptr, simple_backups},
      {"never", "", simple_backups},
      {"nu", nullptr, numbered_backups},
      {"off", "t", numbered_backups}, // an argument wins over the environment
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(std::string("VERSION_CONTROL=") + (c.env ? c.env : "(unset)") +
                 " arg=" + (c.arg ? c.arg : "(null)"));
    version_control_env env(c.env);
    EXPECT_EQ(c.expected, xget_version("backup type", c.arg, argmatch_exit_failure));
  }
}

// Matches a death test's standard error as a whole, not as a regular expression.
::testing::Matcher<std::string const &> whole_output(std::string const &text) {
  return ::testing::Matcher<std::string const &>(text);
}

void usage_hint() {
  fputs("Try 'PROG --help' for more information.\n", stderr);
  exit(1);
}

TEST(BackupKindDeathTest, bad_keyword_lists_the_valid_ones_and_exits) {
  static constexpr char valid[] = "Valid arguments are:\n"
                                  "  - 'none', 'off'\n"
                                  "  - 'simple', 'never'\n"
                                  "  - 'existing', 'nil'\n"
                                  "  - 'numbered', 't'\n"
                                  "Try 'PROG --help' for more information.\n";
  struct {
    char const *env;
    char const *arg;
    char const *diagnostic;
  } const cases[] = {
      {nullptr, "foo", "PROG: invalid argument 'foo' for 'backup type'\n"},
      {nullptr, "n", "PROG: ambiguous argument 'n' for 'backup type'\n"},
      {nullptr, "Numbered", "PROG: invalid argument 'Numbered' for 'backup type'\n"},
      {nullptr, "numberedx", "PROG: invalid argument 'numberedx' for 'backup type'\n"},
      {"foo", nullptr, "PROG: invalid argument 'foo' for '$VERSION_CONTROL'\n"},
      {"n", "", "PROG: ambiguous argument 'n' for '$VERSION_CONTROL'\n"},
  };
  program_name = "PROG";
  for (auto const &c : cases) {
    SCOPED_TRACE(c.diagnostic);
    version_control_env env(c.env);
    EXPECT_EXIT(xget_version("backup type", c.arg, usage_hint), ::testing::ExitedWithCode(1),
                whole_output(std::string(c.diagnostic) + valid));
  }
}

} // namespace

namespace {

using test_support::capture_stderr;

// "verb" is both a keyword and an abbreviation of the earlier "verbose"; "color" and
// "colour" are synonyms.
char const *const keywords[] = {"verbose", "verb", "version", "color", "colour", "quiet", nullptr};
int const values[] = {1, 2, 3, 4, 4, 1};

TEST(Argmatch, exact_match_wins_and_an_abbreviation_must_be_unambiguous) {
  struct {
    char const *arg;
    ptrdiff_t with_values;
    ptrdiff_t without_values;
  } const cases[] = {
      {"verbose", 0, 0},     // exact
      {"verb", 1, 1},        // exact, although "verbose" matched first
      {"verbo", 0, 0},       // abbreviates "verbose" alone
      {"vers", 2, 2},        // abbreviates "version" alone
      {"ver", -2, -2},       // verbose, verb and version have different values
      {"col", 3, -2},        // synonyms: ambiguous only without values to compare
      {"colou", 4, 4},       // abbreviates "colour" alone
      {"colour", 4, 4},      // exact
      {"q", 5, 5},           // the last keyword
      {"Verb", -1, -1},      // case-sensitive
      {"verbosely", -1, -1}, // longer than any keyword
      {"x", -1, -1},         // matches nothing
      {"", -2, -2},          // abbreviates every keyword
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(c.with_values, argmatch(c.arg, keywords, values, sizeof *values));
    EXPECT_EQ(c.without_values, argmatch(c.arg, keywords, nullptr, 0));
  }
}

TEST(Argmatch, empty_argument_matches_only_a_sole_keyword_or_keywords_of_one_value) {
  char const *const one[] = {"only", nullptr};
  EXPECT_EQ(0, argmatch("", one, nullptr, 0));
  char const *const same[] = {"yes", "y", "true", nullptr};
  int const same_values[] = {7, 7, 7};
  EXPECT_EQ(0, argmatch("", same, same_values, sizeof *same_values));
  char const *const none[] = {nullptr};
  EXPECT_EQ(-1, argmatch("x", none, nullptr, 0));
}

TEST(Argmatch, valid_keywords_are_listed_one_line_per_value) {
  EXPECT_EQ("Valid arguments are:\n"
            "  - 'verbose'\n"
            "  - 'verb'\n"
            "  - 'version'\n"
            "  - 'color', 'colour'\n"
            "  - 'quiet'\n",
            capture_stderr([] { argmatch_valid(keywords, values, sizeof *values); }));
  // Equal values that are not neighbours start lines of their own.
  char const *const mixed[] = {"a", "b", "c", "d", nullptr};
  int const mixed_values[] = {0, 0, 1, 0};
  EXPECT_EQ("Valid arguments are:\n  - 'a', 'b'\n  - 'c'\n  - 'd'\n",
            capture_stderr([&] { argmatch_valid(mixed, mixed_values, sizeof *mixed_values); }));
  EXPECT_EQ("Valid arguments are:\n  - 'color'\n  - 'colour'\n  - 'quiet'\n",
            capture_stderr([] { argmatch_valid(keywords + 3, nullptr, 0); }));
}

TEST(Argmatch, invalid_and_ambiguous_arguments_are_reported_apart) {
  program_name = "PROG";
  EXPECT_EQ("PROG: invalid argument 'x' for 'mode'\n",
            capture_stderr([] { argmatch_invalid("mode", "x", -1); }));
  EXPECT_EQ("PROG: ambiguous argument 'ver' for '--mode'\n",
            capture_stderr([] { argmatch_invalid("--mode", "ver", -2); }));
}

void exit_with_three() {
  exit(3);
}

TEST(ArgmatchDeathTest, failed_match_reports_lists_and_calls_the_exit_function) {
  program_name = "PROG";
  char const *const small[] = {"on", "off", "one", nullptr};
  int const small_values[] = {1, 0, 1};
  EXPECT_EQ(1,
            xargmatch("switch", "of", small, small_values, sizeof *small_values, exit_with_three));
  EXPECT_EQ(0,
            xargmatch("switch", "on", small, small_values, sizeof *small_values, exit_with_three));
  EXPECT_EXIT(xargmatch("switch", "o", small, small_values, sizeof *small_values, exit_with_three),
              ::testing::ExitedWithCode(3),
              whole_output("PROG: ambiguous argument 'o' for 'switch'\n"
                           "Valid arguments are:\n  - 'on'\n  - 'off'\n  - 'one'\n"));
  // The default exit function ends the process with the library's failure status.
  EXPECT_EXIT(
      xargmatch("switch", "up", small, small_values, sizeof *small_values, argmatch_exit_failure),
      ::testing::ExitedWithCode(1),
      whole_output("PROG: invalid argument 'up' for 'switch'\n"
                   "Valid arguments are:\n  - 'on'\n  - 'off'\n  - 'one'\n"));
}

} // namespace
