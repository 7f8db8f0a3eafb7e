// Placing as root into directories that the user nobody can write, while nobody changes
// names there at chosen steps: the file goes where the walk went, the strip program works where
// nobody can reach, and nobody's programs are never run.
#include "harness.h"

#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t NOBODY = 65534;

// Runs COMMAND as nobody, as a shell line.
std::string as_nobody(std::string const &command) {
  return "env -u LD_PRELOAD setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command +
         "'";
}

class HostileDirectory : public E2E {
protected:
  // Why nobody's steps cannot be played here for real, or "" when they can: files must
  // really change owner and this process must really become nobody, which root in a user
  // namespace or under fakeroot may only seem to do.
  std::string nobody_unavailable() {
    if (shell("command -v setpriv >/dev/null") != 0)
      return "needs setpriv to act as nobody";
    make_dir("probe-open", 0755);
    make_dir("probe-closed", 0700);
    if (chown(path("probe-open").c_str(), NOBODY, NOBODY) != 0)
      return "needs to give a directory to nobody";
    pid_t const pid = fork();
    if (pid == 0) {
      if (!needs::become_nobody())
        _exit(2);
      // Nobody's own directory takes a file; root's private one refuses it.
      int fd = open(path("probe-open/x").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0)
        _exit(3);
      close(fd);
      fd = open(path("probe-closed/x").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      _exit(fd < 0 && errno == EACCES ? 0 : 4);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    shell("rm -rf probe-open probe-closed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
      return "needs the privilege to switch to user nobody";
    if (WEXITSTATUS(status) != 0)
      return "needs owners and modes that hold for nobody";
    return "";
  }

  // Makes NAME a directory of nobody's, which nobody can write.
  void nobody_dir(std::string const &name) {
    make_dir(name, 0755);
    ASSERT_EQ(chown(path(name).c_str(), NOBODY, NOBODY), 0);
  }

  // Plays PUT as nobody once the directory is made, then runs a strip of a into d/b. Returns
  // the run and, in *NAME, the name the directory was made under.
  RunResult swapped_run(std::string const &put, std::string *name, RunOptions opts = {}) {
    write_file("a", "A", 0644);
    write_file("prog", "#!/bin/sh\nprintf ran >> " + path("ran") + "\nprintf stripped >> \"$1\"\n",
               0755);
    std::string const step = "cd " + path("d") + " && printf %s \"$VANTLE_SHIM_NAME\" > " +
                             path("made-name") + " && mv \"$VANTLE_SHIM_NAME\" .made && " + put;
    RunOptions faulty = with_faults({"VANTLE_SHIM_AFTER_HIDDEN_MKDIR=" + as_nobody(step)}, opts);
    for (auto const &e : opts.env)
      faulty.env.push_back(e);
    RunResult r = run({"-s", "--strip-program", path("prog"), "a", "d/b"}, faulty);
    *name = read_file("made-name");
    return r;
  }

  // The entries of the directory NAME, sorted, one a line ("?" when it cannot be listed),
  // written beside the scratch directory so that listing it shows nothing of its own.
  std::string listing(std::string const &name) {
    std::string const where = dir() + "-listing";
    bool const listed = shell("ls -A " + name + " > " + where + " 2>&1") == 0;
    std::string const text = slurp(where);
    unlink(where.c_str());
    return listed ? text : "?";
  }
};

// Skips the test with the reason when nobody's steps cannot be played for real.
#define NEEDS_NOBODY_FOR_REAL()                                                                    \
  do {                                                                                             \
    std::string const why = nobody_unavailable();                                                  \
    if (!why.empty())                                                                              \
      GTEST_SKIP() << why;                                                                         \
  } while (0)

// ---- -D ----

struct FlipCase {
  char const *name;
  char const *dest;   // under w/link, the link nobody flips
  char const *moment; // the ancestor whose creation nobody waits for
  char const *placed; // where the file must end up
  // With -C, the vault holds a copy identical to the source where the name would lead
  // after the flip, which a comparison by name would take for the destination.
  bool compare = false;
};

TEST_F(HostileDirectory, link_flipped_after_the_walk_passed_it_does_not_move_the_file) {
  NEEDS_NOBODY_FOR_REAL();
  write_file("src", "S", 0644);
  // The vault mirrors what the walk makes, so that a placement by name after the flip would
  // land there.
  FlipCase const cases[] = {
      {"last_ancestor_made", "w/link/new/file", "new", "w/real/new/file"},
      {"deeper_ancestor_made", "w/link/new/deeper/file", "new", "w/real/new/deeper/file"},
      {"after_the_last_made", "w/link/new/deeper/file", "deeper", "w/real/new/deeper/file"},
      {"compared_where_the_walk_went", "w/link/new/file", "new", "w/real/new/file", true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    nobody_dir("w");
    nobody_dir("w/real");
    make_dir("vault", 0700);
    make_dir("vault/new", 0700);
    make_dir("vault/new/deeper", 0700);
    if (c.compare)
      write_file("vault/new/file", "S", 0644);
    ASSERT_EQ(shell(as_nobody("ln -s real w/link")), 0);
    std::string const flip = as_nobody("ln -s " + path("vault") + " " + path("w/flipped") +
                                       " && mv -T " + path("w/flipped") + " " + path("w/link"));
    std::vector<std::string> args = {"-D", "-m", "644", "src", c.dest};
    if (c.compare)
      args.insert(args.begin(), "-C");
    RunResult r =
        run(args, with_faults({"VANTLE_SHIM_AFTER_MKDIR=" + std::string(c.moment) + ":" + flip}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The flip happened, and the file went where the walk had been.
    EXPECT_EQ(shell("test \"$(readlink w/link)\" = " + path("vault")), 0);
    EXPECT_EQ(read_file(c.placed), "S");
    EXPECT_EQ(listing("vault/new"), c.compare ? "deeper\nfile\n" : "deeper\n");
    EXPECT_EQ(listing("vault/new/deeper"), "");
    ASSERT_EQ(shell("rm -rf w vault"), 0);
  }
}

TEST_F(HostileDirectory, target_directory_made_by_the_walk_is_where_every_source_goes) {
  NEEDS_NOBODY_FOR_REAL();
  write_file("a", "A", 0644);
  write_file("b", "B", 0644);
  nobody_dir("w");
  nobody_dir("w/real");
  // The vault mirrors what the walk makes, so that a placement by name after the flip would
  // land there.
  make_dir("vault", 0700);
  make_dir("vault/new", 0700);
  make_dir("vault/new/dir", 0700);
  ASSERT_EQ(shell(as_nobody("ln -s real w/link")), 0);
  // Nobody flips the link once the walk has made the target's parent and passed it.
  std::string const flip = as_nobody("ln -s " + path("vault") + " " + path("w/flipped") +
                                     " && mv -T " + path("w/flipped") + " " + path("w/link"));
  RunResult r = run({"-D", "-v", "-m", "644", "-t", "w/link/new/dir", "a", "b"},
                    with_faults({"VANTLE_SHIM_AFTER_MKDIR=dir:" + flip}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "vantle: creating directory 'w/link/new'\n"
                   "vantle: creating directory 'w/link/new/dir'\n"
                   "'a' -> 'w/link/new/dir/a'\n"
                   "'b' -> 'w/link/new/dir/b'\n");
  EXPECT_EQ(shell("test \"$(readlink w/link)\" = " + path("vault")), 0);
  EXPECT_EQ(read_file("w/real/new/dir/a"), "A");
  EXPECT_EQ(read_file("w/real/new/dir/b"), "B");
  EXPECT_EQ(listing("vault/new/dir"), "");
}

TEST_F(HostileDirectory, leading_directories_leave_the_working_directory_alone) {
  NEEDS_NOBODY_FOR_REAL();
  // A relative entry of PATH names the caller's working directory, whatever directories the
  // walk makes or passes: nobody's strip planted in each of them is never run.
  write_file("src", "S", 0644);
  make_dir("bin", 0755);
  write_file("bin/strip", "#!/bin/sh\nprintf stripped >> \"$1\"\n", 0755);
  nobody_dir("w");
  nobody_dir("w/x");
  std::string const planted = "#!/bin/sh\ntouch " + path("ran-nobodys-strip") + "\n";
  for (char const *where : {"w/x", "w/x/y"}) {
    ASSERT_EQ(shell(as_nobody("mkdir -p " + std::string(where))), 0);
    ASSERT_EQ(shell(as_nobody("printf \"%s\" \"$0\" > " + std::string(where) +
                              "/strip && chmod 755 " + where + "/strip") +
                    " '" + planted + "'"),
              0);
  }
  RunOptions opts;
  opts.env = {"PATH=.:" + path("bin") + ":/usr/bin:/bin"};
  opts.cwd = "w";
  for (std::string const dest : {"x/y/file", "x/y/z/file", "x/file", "x/v/file"}) {
    SCOPED_TRACE(dest);
    RunResult r = run({"-D", "-s", "-m", "644", "../src", dest}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("w/" + dest), "Sstripped");
    EXPECT_FALSE(exists("ran-nobodys-strip"));
  }
}

// ---- -s ----

struct StripAttack {
  char const *name;
  std::vector<std::string> options;
  // Nobody's step, with $T the absolute name of the file being stripped; it writes
  // "reached" when it got at the file.
  std::string before; // while the program works, before it writes
  std::string after;  // once it has written
  char const *victim; // root's file nobody aims at, in the directory or the vault
  mode_t victim_mode;
};

// Names the case in test listings and failure reports.
void PrintTo(StripAttack const &c, std::ostream *os) {
  *os << c.name;
}

StripAttack const strip_attacks[] = {
    // The name is swapped for a link to a root-only file while the program writes, then put
    // back: root would rewrite the vault's file.
    {"link_to_a_root_only_file_while_stripping",
     {"-m", "644"},
     "mv -f \"$T\" \"$T.kept\" && ln -s VAULT/secret \"$T\" && echo reached",
     "rm -f \"$T\" && mv -f \"$T.kept\" \"$T\"",
     "vault/secret",
     0600},
    // Another root file of the directory is renamed onto the name after the program:
    // it would become the destination, set-user-ID root.
    {"root_file_renamed_onto_the_name_with_setuid",
     {"-m", "4755"},
     "",
     "mv -f DIR/rootprog \"$T\" && echo reached",
     "d/rootprog",
     0755},
    // Likewise a root-only file, which would be given to nobody and made readable.
    {"root_only_file_renamed_onto_the_name_given_away",
     {"-o", "nobody", "-m", "644"},
     "",
     "mv -f DIR/private \"$T\" && echo reached",
     "d/private",
     0600},
};

class StripAttacks : public HostileDirectory, public ::testing::WithParamInterface<StripAttack> {};

TEST_P(StripAttacks, nobody_never_gets_at_the_file_being_stripped) {
  NEEDS_NOBODY_FOR_REAL();
  StripAttack const &c = GetParam();
  nobody_dir("d");
  make_dir("vault", 0700);
  write_file("vault/secret", "SECRET", 0600);
  write_file("d/rootprog", "ROOTPROG", 0755);
  write_file("d/private", "PRIVATE", 0600);
  write_file("a", "A", 0644);
  auto const fill = [&](std::string step) {
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"VAULT", path("vault")}, {"DIR", path("d")}})
      for (size_t at; (at = step.find(from)) != std::string::npos;)
        step.replace(at, from.size(), to);
    return step;
  };
  // The program tells nobody the file's absolute name, so that where it works is all that
  // keeps nobody out; each step nobody manages leaves a line in the log.
  std::string const log = path("reached");
  std::string program = "#!/bin/sh\nT=\"$PWD/${1#./}\"; export T\n";
  if (!c.before.empty())
    program += as_nobody(fill(c.before)) + " >> " + log + " 2>/dev/null\n";
  program += "printf stripped >> \"$1\"\n";
  if (!c.after.empty())
    program += as_nobody(fill(c.after)) + " >> " + log + " 2>/dev/null\n";
  program += "exit 0\n";
  write_file("bin-strip", program, 0755);

  std::vector<std::string> args = {"-s", "--strip-program", path("bin-strip")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"a", "d/b"});
  RunResult r = run(args);

  EXPECT_EQ(read_file("reached"), "") << "nobody got at the file being stripped";
  // A run that finds interference fails and says so; one that finds none places the copy.
  if (r.status == 0) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("d/b"), "Astripped");
  } else {
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(exists("d/b"));
  }
  // Root's files are as they were: content, owner, mode and single name.
  struct stat const v = lstat_of(c.victim);
  EXPECT_TRUE(S_ISREG(v.st_mode));
  EXPECT_EQ(v.st_mode & 07777, c.victim_mode);
  EXPECT_EQ(v.st_uid, 0u);
  EXPECT_EQ(v.st_nlink, 1u);
  EXPECT_EQ(read_file("vault/secret"), "SECRET");
  EXPECT_EQ(read_file("d/rootprog"), "ROOTPROG");
  EXPECT_EQ(read_file("d/private"), "PRIVATE");
  EXPECT_EQ(hidden_entries("d"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(HostileDirectory, StripAttacks, ::testing::ValuesIn(strip_attacks),
                         [](auto const &info) { return std::string(info.param.name); });

// ---- -s: the directory the program works in ----

// Nobody's step right after root has made the directory for the file to be stripped, in
// the destination's directory d, which nobody can write: the directory made is moved aside
// to .made and something else put under its name ($VANTLE_SHIM_NAME).
using PrivateSwaps = HostileDirectory;

TEST_F(PrivateSwaps, what_is_put_under_the_name_is_refused_and_left_as_it_is) {
  NEEDS_NOBODY_FOR_REAL();
  struct {
    char const *name;
    std::string put; // nobody's step, in d, that fills the name $N
    uid_t owner;     // what the name then holds: its owner, mode and entries
    mode_t mode;
    char const *entries;
  } const cases[] = {
      // Root's own directory, open to others: made private, it would be root's for nobody's
      // choosing.
      {"root_directory_open_to_others", "mv lib \"$VANTLE_SHIM_NAME\"", 0, 0755, ""},
      // Root's private directory with files of its own: the program would work among them.
      {"root_private_directory_with_files", "mv keep \"$VANTLE_SHIM_NAME\"", 0, 0700, "data\n"},
      {"nobodys_own_directory", "mkdir -m 700 \"$VANTLE_SHIM_NAME\"", NOBODY, 0700, ""},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    nobody_dir("d");
    make_dir("d/lib", 0755);
    make_dir("d/keep", 0700);
    write_file("d/keep/data", "DATA", 0600);
    std::string made;
    RunResult r = swapped_run(c.put, &made);
    ASSERT_NE(made, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              prefix + "skipping file 'd/b', as 'd/" + made + "' is not a private directory\n");
    EXPECT_FALSE(exists("ran")) << "the program ran in what nobody put there";
    EXPECT_FALSE(exists("d/b"));
    struct stat const st = lstat_of("d/" + made);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(listing("d/" + made), c.entries);
    if (std::string(c.entries) != "") {
      EXPECT_EQ(read_file("d/" + made + "/data"), "DATA");
    }
    // The directory made stays where nobody moved it, empty.
    EXPECT_EQ(listing("d/.made"), "");
    ASSERT_EQ(shell("rm -rf d ran made-name"), 0);
  }
}

// ---- Reports ----

// The text of the system error ERR in LOCALE, or "" when the machine lacks that locale.
std::string system_error(int err, char const *locale) {
  locale_t const loc = newlocale(LC_ALL_MASK, locale, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0))
    return "";
  std::string const text = strerror_l(err, loc);
  freelocale(loc);
  return text;
}

struct LocaleCase {
  char const *locale;
  char const *open, *close; // the quotation marks around a name there
};

LocaleCase const locales[] = {
    {"C", "'", "'"}, {"C.UTF-8", "\u2018", "\u2019"}, {"de_DE.UTF-8", "\u201e", "\u201c"}};

class PlacementReports : public HostileDirectory, public ::testing::WithParamInterface<LocaleCase> {
protected:
  void SetUp() override {
    HostileDirectory::SetUp();
    if (system_error(ENOENT, GetParam().locale).empty())
      GTEST_SKIP() << "the " << GetParam().locale << " locale is not installed";
  }
  // The build tree's catalogues are the ones to read.
  RunOptions in_locale() {
    return {.env = {"LC_ALL=" + std::string(GetParam().locale)},
            .program = VANTLE_BUILDTREE_PROGRAM};
  }
  // The program's own part of a message, translated where the locale has a translation.
  static std::string text(std::string const &english, std::string const &german) {
    return std::string(GetParam().locale).rfind("de_", 0) == 0 ? german : english;
  }
};

// Names the case in test listings and failure reports.
void PrintTo(LocaleCase const &c, std::ostream *os) {
  *os << c.locale;
}

TEST_P(PlacementReports, walk_of_leading_directories_names_the_ancestor_and_its_error) {
  LocaleCase const &c = GetParam();
  write_file("src", "S", 0644);
  write_file("f", "file", 0644);
  RunResult r = run({"-D", "-T", "src", "f/x/y"}, in_locale());
  EXPECT_EQ(r.status, 1);
  // The name is the walk's, unquoted, up to the ancestor that failed.
  std::string const what =
      text("cannot create directory f", "Verzeichnis f kann nicht angelegt werden");
  EXPECT_EQ(r.err, prefix + what + ": " + system_error(ENOTDIR, c.locale) + "\n");
  EXPECT_EQ(read_file("f"), "file");
}

TEST_P(PlacementReports, target_directory_that_cannot_be_made_names_the_ancestor_and_its_error) {
  LocaleCase const &c = GetParam();
  write_file("src", "S", 0644);
  make_symlink("gone", "l");
  RunResult r = run({"-D", "-t", "l/x", "src", "src"}, in_locale());
  EXPECT_EQ(r.status, 1);
  // Reported once, not for each source; the link is not followed to make what it names.
  std::string const what =
      text("cannot create directory l", "Verzeichnis l kann nicht angelegt werden");
  EXPECT_EQ(r.err, prefix + what + ": " + system_error(EEXIST, c.locale) + "\n");
  EXPECT_FALSE(exists("gone"));
}

TEST_P(PlacementReports, leftover_of_the_strip_program_is_reported_after_the_placement) {
  LocaleCase const &c = GetParam();
  // The program leaves a file of its own beside the one it strips.
  write_file("leaver", "#!/bin/sh\nprintf stripped >> \"$1\"; : > litter\n", 0755);
  write_file("a", "A", 0644);
  make_dir("d", 0755);
  RunResult r = run({"-s", "--strip-program", path("leaver"), "a", "d/b"}, in_locale());
  EXPECT_EQ(r.status, 1);
  // The file is in place; the directory the program worked in is named and left.
  EXPECT_EQ(read_file("d/b"), "Astripped");
  std::vector<std::string> const left = hidden_entries("d");
  ASSERT_EQ(left.size(), 1u);
  std::string const name = std::string(c.open) + "d/" + left[0] + c.close;
  std::string const what = text("cannot remove " + name, name + " kann nicht entfernt werden");
  EXPECT_EQ(r.err, prefix + what + ": " + system_error(ENOTEMPTY, c.locale) + "\n");
  EXPECT_EQ(listing("d/" + left[0]), "litter\n");
}

TEST_P(PlacementReports, directory_the_strip_program_cannot_have_is_reported_with_the_cause) {
  NEEDS_NOBODY_FOR_REAL();
  LocaleCase const &c = GetParam();
  write_file("ok", "#!/bin/sh\nexit 0\n", 0755);
  write_file("a", "A", 0644);
  make_dir("d", 0755);
  RunOptions opts = in_locale();
  opts.as_nobody = true;
  RunResult r = run({"-s", "--strip-program", path("ok"), "a", "d/b"}, opts);
  EXPECT_EQ(r.status, 1);
  std::string const name = std::string(c.open) + "d/b" + c.close;
  std::string const what = text("cannot create regular file " + name,
                                "reguläre Datei " + name + " kann nicht angelegt werden");
  EXPECT_EQ(r.err, prefix + what + ": " + system_error(EACCES, c.locale) + "\n");
  EXPECT_EQ(listing("d"), "");
}

TEST_P(PlacementReports, directory_put_under_the_name_of_the_one_made_is_reported) {
  NEEDS_NOBODY_FOR_REAL();
  LocaleCase const &c = GetParam();
  nobody_dir("d");
  make_dir("d/lib", 0755);
  std::string made;
  RunResult r = swapped_run("mv lib \"$VANTLE_SHIM_NAME\"", &made, in_locale());
  EXPECT_EQ(r.status, 1);
  std::string const file = std::string(c.open) + "d/b" + c.close;
  std::string const found = std::string(c.open) + "d/" + made + c.close;
  EXPECT_EQ(r.err,
            prefix +
                text("skipping file " + file + ", as " + found + " is not a private directory",
                     "Datei " + file + " wird übersprungen, da " + found +
                         " kein privates Verzeichnis ist") +
                "\n");
  EXPECT_EQ(lstat_of("d/" + made).st_mode & 07777, 0755u);
}

TEST_P(PlacementReports, directory_renamed_away_while_the_program_works_is_reported) {
  NEEDS_NOBODY_FOR_REAL();
  LocaleCase const &c = GetParam();
  // While the program works, nobody moves its directory aside and puts an empty one of its
  // own under the name; the run must not take that one for its own and remove it.
  nobody_dir("d");
  write_file("a", "A", 0644);
  write_file("prog",
             "#!/bin/sh\nprintf stripped >> \"$1\"\n" +
                 as_nobody("mv \"$PWD\" \"$PWD.moved\" && mkdir \"$PWD\"") + "\n",
             0755);
  RunResult r = run({"-s", "--strip-program", path("prog"), "a", "d/b"}, in_locale());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file("d/b"), "Astripped");
  std::string theirs;
  for (std::string const &h : hidden_entries("d"))
    if (!h.ends_with(".moved"))
      theirs = h;
  ASSERT_NE(theirs, "");
  EXPECT_EQ(lstat_of("d/" + theirs).st_uid, NOBODY) << "nobody's directory is still there";
  std::string const name = std::string(c.open) + "d/" + theirs + c.close;
  EXPECT_EQ(r.err,
            prefix + text("cannot remove " + name, name + " kann nicht entfernt werden") + "\n");
  // Root's own, emptied, is where nobody put it.
  EXPECT_EQ(listing("d/" + theirs + ".moved"), "");
}

INSTANTIATE_TEST_SUITE_P(HostileDirectory, PlacementReports, ::testing::ValuesIn(locales),
                         [](auto const &info) {
                           std::string n = info.param.locale;
                           for (char &ch : n)
                             if (ch == '.' || ch == '-')
                               ch = '_';
                           return n;
                         });

// ---- Backups ----

// Root places into its own directory w/d, which nobody, owning w, swaps for a link to a
// directory of nobody's own right after the program has opened it. Whether numbered backups
// exist, and which number is next, is read from the directory the file goes into, never
// from where the name leads by then: root's older backup is never replaced for want of a
// number, and no number is taken from nobody's directory.
TEST_F(HostileDirectory, backup_names_come_from_the_directory_the_file_goes_into) {
  NEEDS_NOBODY_FOR_REAL();
  write_file("src", "new", 0644);
  struct {
    char const *what;
    std::vector<std::string> roots;   // backups in root's directory beside f
    std::vector<std::string> nobodys; // files in nobody's directory
    char const *backup;               // the backup the old file gets, in root's directory
  } const cases[] = {
      {"numbered backups in root's directory alone", {"f~", "f.~1~"}, {"f"}, "f.~2~"},
      {"numbered backups in nobody's directory alone", {"f~"}, {"f", "f.~7~"}, "f~"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    nobody_dir("w");
    make_dir("w/d", 0755);
    write_file("w/d/f", "old", 0644);
    for (auto const &b : c.roots)
      write_file("w/d/" + b, "older " + b, 0644);
    nobody_dir("n");
    for (auto const &f : c.nobodys) {
      write_file("n/" + f, "nobody's", 0644);
      ASSERT_EQ(chown(path("n/" + f).c_str(), NOBODY, NOBODY), 0);
    }
    std::string const flip = as_nobody("mv " + path("w/d") + " " + path("w/real") + " && ln -s " +
                                       path("n") + " " + path("w/d"));
    RunResult r =
        run({"-b", "-v", "src", "w/d/f"}, with_faults({"VANTLE_SHIM_AFTER_OPEN=w/d/:" + flip}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("'src' -> 'w/d/f' (backup: 'w/d/") + c.backup + "')\n");
    EXPECT_EQ(shell("test -L w/d"), 0) << "the flip did not happen";
    EXPECT_EQ(read_file("w/real/f"), "new");
    EXPECT_EQ(read_file(std::string("w/real/") + c.backup), "old");
    for (auto const &b : c.roots) {
      if (b != c.backup) {
        EXPECT_EQ(read_file("w/real/" + b), "older " + b) << b;
      }
    }
    std::string nobodys;
    for (auto const &f : c.nobodys)
      nobodys += f + "\n";
    EXPECT_EQ(listing("n"), nobodys);
    EXPECT_EQ(read_file("n/f"), "nobody's");
    ASSERT_EQ(shell("rm -rf w n"), 0);
  }
}

} // namespace
