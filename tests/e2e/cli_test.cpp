// The command line: option checks, their order and messages, help and version texts.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "version-config.h"

namespace {

using Cli = E2E;

// Compared byte for byte, so spaces and line breaks count. The raw string opens with a line break
// that expected_help() drops, and the usage lines hold the plain name vantle, which it replaces
// with the name the program was started under.
std::string const help_body = R"(
Usage: vantle [OPTION]... [-T] SOURCE DEST
  or:  vantle [OPTION]... SOURCE... DIRECTORY
  or:  vantle [OPTION]... -t DIRECTORY SOURCE...
  or:  vantle [OPTION]... -d DIRECTORY...

This vantle program copies files (often just compiled) into destination
locations you choose.  If you want to download and install a ready-to-use
package on a Varn/Linux system, you should instead be using a package manager
like yum(1) or apt-get(1).

In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to
the existing DIRECTORY, while setting permission modes and owner/group.
In the 4th form, create all components of the given DIRECTORY(ies).

Mandatory arguments to long options are mandatory for short options too.
      --backup[=CONTROL]  make a backup of each existing destination file
  -b                  like --backup but does not accept an argument
  -c                  (ignored)
  -C, --compare       compare each pair of source and destination files, and
                        in some cases, do not modify the destination at all
  -d, --directory     treat all arguments as directory names; create all
                        components of the specified directories
  -D                  create all leading components of DEST except the last,
                        or all components of the --target-directory,
                        then copy SOURCE to DEST
  -g, --group=GROUP   set group ownership, instead of process' current group
      --manifest=FILE  append an entry for each file, directory and backup
                        placed to FILE, in the mtree format
      --manifest-root=DIR  record names relative to DIR, instead of /
  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x
  -o, --owner=OWNER   set ownership (super-user only)
  -p, --preserve-timestamps   apply access/modification times of SOURCE files
                        to corresponding destination files
  -s, --strip         strip symbol tables
      --strip-program=PROGRAM  program used to strip binaries
  -S, --suffix=SUFFIX  override the usual backup suffix
      --sync          write each placed file, backup and directory to stable
                        storage before exiting
  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY
  -T, --no-target-directory  treat DEST as a normal file
      --unprivileged  record owner, group and special mode bits in the
                        manifest instead of applying them
  -v, --verbose       print the name of each directory as it is created
      --preserve-context  preserve SELinux security context
  -Z, --context[=CTX]     set SELinux security context of destination file to
                            default type, or to CTX if specified
      --help     display this help and exit
      --version  output version information and exit

The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.
The version control method may be selected via the --backup option or through
the VERSION_CONTROL environment variable.  Here are the values:

  none, off       never make backups (even if --backup is given)
  numbered, t     make numbered backups
  existing, nil   numbered if numbered backups exist, simple otherwise
  simple, never   always make simple backups
)";

// The help text as invoked under ARGV0, in a locale that gets the translation line.
std::string expected_help(std::string const &argv0, std::string const &base,
                          bool translation_line = true) {
  std::string text = help_body.substr(1);
  // Only the usage lines carry these leads, so the sentence "This vantle program" keeps its name.
  // With ARGV0 ./dir/vantle, "Usage: vantle " becomes "Usage: ./dir/vantle ".
  for (std::string lead : {"Usage: ", "  or:  "}) {
    std::string const from = lead + "vantle ", to = lead + argv0 + " ";
    // Stepping over the inserted text is what ends the loop: for ARGV0 vantle the replacement
    // equals the text sought and would be found again at the same place forever.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  }
  text += "\n" PACKAGE_NAME " online help: <" PACKAGE_HOME_PAGE ">\n";
  if (translation_line)
    text += "Report " + base + " translation bugs to <" TRANSLATION_ADDRESS ">\n";
  text += "For complete documentation, run: info tolvane '" + base + " invocation'\n";
  return text;
}

// One rejected command line. err starts after the program name prefix, which the test puts before
// it, and ends with its own line break.
struct UsageCase {
  char const *name;
  std::vector<std::string> args;
  std::string err; // the diagnostic lines, without the try-help line
  bool try_help;   // a usage failure, ending with the pointer to --help
};

// Names the case in test listings and failure reports.
void PrintTo(UsageCase const &c, std::ostream *os) {
  *os << c.name;
}

// Every row ends with status 1, nothing on standard output and nothing created.
UsageCase const rejected[] = {
    {"no_operand", {}, "missing file operand\n", true},
    {"one_operand", {"a"}, "missing destination file operand after 'a'\n", true},
    {"three_operands_last_not_a_directory",
     {"a", "b", "c"},
     "target 'c' is not a directory\n",
     false},
    {"missing_last_operand_with_slash",
     {"a", "x/"},
     "target 'x/' is not a directory: No such file or directory\n",
     false},
    {"regular_last_operand_with_slash",
     {"a", "b/"},
     "failed to access 'b/': Not a directory\n",
     false},
    {"target_directory_twice",
     {"-t", "d", "-t", "d", "a"},
     "multiple target directories specified\n",
     false},
    {"target_directory_regular_file", {"-t", "a", "b"}, "target 'a' is not a directory\n", false},
    {"target_directory_missing",
     {"-t", "nope", "a"},
     "failed to access 'nope': No such file or directory\n",
     false},
    {"bad_target_before_help",
     {"-t", "nope", "--help"},
     "failed to access 'nope': No such file or directory\n",
     false},
    {"directory_with_strip",
     {"-d", "-s", "x"},
     "the strip option may not be used when installing a directory\n",
     false},
    {"directory_with_target",
     {"-d", "-t", "d", "x"},
     "target directory not allowed when installing a directory\n",
     false},
    {"directory_with_bad_target",
     {"-d", "-t", "nope", "x"},
     "failed to access 'nope': No such file or directory\n",
     false},
    {"target_and_no_target",
     {"-T", "-t", "d", "a"},
     "cannot combine --target-directory (-t) and --no-target-directory (-T)\n",
     false},
    {"no_target_extra_operand", {"-T", "a", "b", "c"}, "extra operand 'c'\n", true},
    {"no_target_extra_operand_directory_form",
     {"-d", "-T", "x", "y", "z"},
     "extra operand 'z'\n",
     true},
    {"compare_and_preserve",
     {"-C", "-p", "a", "new"},
     "options --compare (-C) and --preserve-timestamps are mutually exclusive\n",
     true},
    {"compare_preserve_and_strip",
     {"-C", "-s", "-p", "a", "new"},
     "options --compare (-C) and --preserve-timestamps are mutually exclusive\n",
     true},
    {"compare_and_strip",
     {"-C", "-s", "a", "new"},
     "options --compare (-C) and --strip are mutually exclusive\n",
     true},
    {"invalid_mode", {"-m", "u=755", "a", "new"}, "invalid mode 'u=755'\n", false},
    {"invalid_user", {"-o", "no such user", "a", "new"}, "invalid user 'no such user'\n", false},
    {"negative_user", {"-o", "-1", "a", "new"}, "invalid user '-1'\n", false},
    {"empty_user", {"-o", "", "a", "new"}, "invalid user ''\n", false},
    {"user_overflow",
     {"-o", "99999999999999999999", "a", "new"},
     "invalid user '99999999999999999999'\n",
     false},
    {"unchanged_id_is_no_user",
     {"-o", "4294967295", "a", "new"},
     "invalid user '4294967295'\n",
     false},
    {"invalid_group",
     {"-g", "no such group", "a", "new"},
     "invalid group 'no such group'\n",
     false},
    {"negative_group", {"-g", "-1", "a", "new"}, "invalid group '-1'\n", false},
    {"empty_group", {"-g", "", "a", "new"}, "invalid group ''\n", false},
    {"unknown_short_option", {"-y", "a", "new"}, "invalid option -- 'y'\n", true},
    {"unknown_long_option", {"--bogus", "a", "new"}, "unrecognized option '--bogus'\n", true},
    {"missing_option_argument", {"a", "new", "-m"}, "option requires an argument -- 'm'\n", true},
    {"argument_to_flag",
     {"--verbose=yes", "a", "new"},
     "option '--verbose' doesn't allow an argument\n",
     true},
    {"argument_to_sync",
     {"--sync=yes", "a", "new"},
     "option '--sync' doesn't allow an argument\n",
     true},
    {"invalid_backup_control",
     {"--backup=foo", "a", "new"},
     "invalid argument 'foo' for 'backup type'\n"
     "Valid arguments are:\n"
     "  - 'none', 'off'\n"
     "  - 'simple', 'never'\n"
     "  - 'existing', 'nil'\n"
     "  - 'numbered', 't'\n",
     true},
    {"ambiguous_backup_control",
     {"--backup=n", "a", "new"},
     "ambiguous argument 'n' for 'backup type'\n"
     "Valid arguments are:\n"
     "  - 'none', 'off'\n"
     "  - 'simple', 'never'\n"
     "  - 'existing', 'nil'\n"
     "  - 'numbered', 't'\n",
     true},
};

class Rejected : public E2E, public ::testing::WithParamInterface<UsageCase> {};

// The rows rely on the files made here: a and b are regular files and d a directory, while nope,
// new and x do not exist. Rows with two mistakes pin which is reported first: with -t nope --help
// the bad target ends the run before the help is printed, and -C -s -p names the conflict with -p
// and not the one with strip.
TEST_P(Rejected, fails_before_touching_anything) {
  UsageCase const &c = GetParam();
  write_file("a", "A");
  write_file("b", "B");
  make_dir("d");
  RunResult r = run(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the first line carries the prefix; the keyword list is continuation text.
  std::string expected = prefix + c.err + (c.try_help ? try_help : "");
  EXPECT_EQ(r.err, expected);
  EXPECT_FALSE(exists("new"));
  EXPECT_FALSE(exists("x"));
  EXPECT_EQ(read_file("b"), "B");
}

INSTANTIATE_TEST_SUITE_P(Cli, Rejected, ::testing::ValuesIn(rejected),
                         [](auto const &info) { return std::string(info.param.name); });

// An -o or -g argument that no account has is read as a number only when it is one whole,
// a plus sign allowed before it: a name of another system's database that starts with
// digits must not become the ID of its first digits.
struct IdCase {
  char const *option; // "-o" or "-g"
  char const *arg;
  long id; // the ID the copy gets, or -1: refused before anything is made
};

// Numbers follow the C prefixes: 030071 is octal, 3*4096 + 7*8 + 1 = 12345, 0x3039 is the same in
// hexadecimal, and 010222 and 0x1092 are both 4242. So 08 is refused, 8 being no octal digit, and
// 0x for having no digits. 4294967295 is 2^32 - 1, the 32-bit form of the -1 that chown takes as
// "leave unchanged", so it cannot name an owner. Spaces, a second sign and trailing characters are
// refused too.
IdCase const id_cases[] = {
    {"-o", "12345", 12345},   {"-o", "030071", 12345},   {"-o", "0x3039", 12345},
    {"-o", "0X3039", 12345},  {"-o", "nobody", 65534},   {"-g", "4242", 4242},
    {"-g", "0x1092", 4242},   {"-g", "010222", 4242},    {"-o", "0abc", -1},
    {"-o", "12junk", -1},     {"-o", "12345 ", -1},      {"-o", " 12345", -1},
    {"-o", "+12345", 12345},  {"-o", "+0x3039", 12345},  {"-g", "+4242", 4242},
    {"-g", "+010222", 4242},  {"-o", "+12abc", -1},      {"-o", "++12345", -1},
    {"-o", "+-12345", -1},    {"-o", "+ 12345", -1},     {"-o", "+", -1},
    {"-g", "+-1", -1},        {"-o", "0x", -1},          {"-o", "08", -1},
    {"-o", "1e3", -1},        {"-o", "0x3039g", -1},     {"-o", "12.5", -1},
    {"-g", "12junk", -1},     {"-g", "0abc", -1},        {"-g", " 7", -1},
    {"-g", "4294967295", -1}, {"-g", "+4294967295", -1},
};

class OwnerArgs : public E2E {
protected:
  // Runs the case C into a leading directory of its own; returns that directory.
  std::string place(IdCase const &c, RunResult *r) {
    // The row's index names the directory, so the ninth row uses x8 and no two rows share one. The
    // subtraction needs C to be an element of id_cases itself; for a copy of a row it would be
    // undefined.
    std::string const top = "x" + std::to_string(&c - id_cases);
    *r = run({"-D", c.option, c.arg, "a", top + "/y/new"});
    return top;
  }
};

TEST_F(OwnerArgs, other_arguments_are_refused_before_anything_is_made) {
  write_file("a", "A");
  for (IdCase const &c : id_cases) {
    if (c.id >= 0)
      continue;
    SCOPED_TRACE(std::string(c.option) + " '" + c.arg + "'");
    RunResult r;
    std::string const top = place(c, &r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              prefix + (c.option[1] == 'o' ? "invalid user '" : "invalid group '") + c.arg + "'\n");
    // -D would make the leading directories on the way to the copy; that even the topmost is
    // absent shows the argument was checked before.
    EXPECT_FALSE(exists(top));
  }
}

TEST_F(OwnerArgs, names_and_whole_numbers_are_given_to_the_copy) {
  write_file("a", "A");
  // Whether a run may give files away, asked of a process started as the program is.
  write_file("probe", "");
  // The harness starts chown here in place of vantle. Root in a restricted container may fail this
  // although its user ID is 0, so trying it tells more than asking for the ID.
  if (run({"12345:4242", "probe"}, {.program = "/bin/chown"}).status != 0)
    GTEST_SKIP() << "needs the privilege to give files to other users";
  for (IdCase const &c : id_cases) {
    if (c.id < 0)
      continue;
    SCOPED_TRACE(std::string(c.option) + " '" + c.arg + "'");
    RunResult r;
    std::string const top = place(c, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    // Straight from the kernel: a wrapper that fakes ownership (fakeroot) would show its own.
    struct statx st {};
    EXPECT_EQ(syscall(SYS_statx, AT_FDCWD, path(top + "/y/new").c_str(), AT_SYMLINK_NOFOLLOW,
                      STATX_UID | STATX_GID, &st),
              0);
    EXPECT_EQ(c.option[1] == 'o' ? st.stx_uid : st.stx_gid, static_cast<unsigned long>(c.id));
  }
}

// --sync changes how durable a run is, nothing a user sees of it: in each form, the same
// status, output and files as the run without it.
struct SyncCase {
  char const *name;
  std::vector<std::string> args;    // run in a directory holding a, b, b~ and d/
  std::vector<std::string> results; // names whose content or absence is compared
};

// backup_over_backup starts with b~ present, so an old backup is itself replaced. missing_source
// is a failing run, compared like the others, with new expected to be the same on both sides.
SyncCase const sync_cases[] = {
    {"file_to_file", {"-v", "a", "new"}, {"new"}},
    {"backup_over_backup", {"-v", "-b", "a", "b"}, {"b", "b~"}},
    {"into_directory", {"-v", "-t", "d", "a", "b"}, {"d/a", "d/b"}},
    {"leading_directories", {"-v", "-D", "a", "x/y/z"}, {"x/y/z"}},
    {"new_target_directory", {"-v", "-D", "-t", "x/y", "a"}, {"x/y/a"}},
    {"new_target_directory_of_many", {"-v", "-D", "-t", "x/y", "a", "b"}, {"x/y/a", "x/y/b"}},
    {"directories", {"-v", "-d", "p/q", "d"}, {"p/q"}},
    {"missing_source", {"nope", "new"}, {"new"}},
};

class SyncOption : public E2E, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncOption, a_run_shows_the_same_with_or_without_it) {
  SyncCase const &c = GetParam();
  RunResult results[2];
  for (std::string const side : {"plain", "synced"}) {
    make_dir(side);
    write_file(side + "/a", "A");
    write_file(side + "/b", "B");
    write_file(side + "/b~", "old B");
    make_dir(side + "/d");
    // A copy, since both sides use the same row. --sync goes in front so that it is read as an
    // option whatever operands follow.
    std::vector<std::string> args = c.args;
    if (side == "synced")
      args.insert(args.begin(), "--sync");
    // Each run starts inside its own directory, so the names in its output are the same for both
    // and the texts can be compared whole.
    results[side == "synced"] = run(args, {.cwd = side});
  }
  // Compared with each other and not with 0, because missing_source has to fail on both sides.
  EXPECT_EQ(results[1].status, results[0].status);
  EXPECT_EQ(results[1].out, results[0].out);
  EXPECT_EQ(results[1].err, results[0].err);
  for (auto const &name : c.results) {
    // Existence is compared apart from content so that a missing file cannot pass for an empty
    // one.
    EXPECT_EQ(exists("synced/" + name), exists("plain/" + name)) << name;
    EXPECT_EQ(read_file("synced/" + name), read_file("plain/" + name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, SyncOption, ::testing::ValuesIn(sync_cases),
                         [](auto const &info) { return std::string(info.param.name); });

// A bad word is refused as it is for --backup=foo, but the message has to name the variable, since
// the user typed no such argument. -b takes no argument itself, so the variable decides.
TEST_F(Cli, invalid_version_control_names_the_variable) {
  write_file("a", "A");
  RunResult r = run({"-b", "a", "new"}, {.env = {"VERSION_CONTROL=bogus"}});
  EXPECT_EQ(r.status, 1);
  // Takes the first line with its line break and leaves out the text after it. Without a line
  // break npos + 1 wraps to 0, and the empty string fails the comparison.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            prefix + "invalid argument 'bogus' for '$VERSION_CONTROL'\n");
  EXPECT_FALSE(exists("new"));
}

TEST_F(Cli, help_is_the_whole_text_on_stdout) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_help("vantle", "vantle"));
}

// The whole path appears in the usage lines, the error prefix and the --help hint, while the
// translation and info lines are expected with the base name alone.
TEST_F(Cli, help_names_the_program_as_invoked_and_documentation_by_base_name) {
  RunResult r = run({"--help"}, {.argv0 = "./dir/vantle"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_help("./dir/vantle", "vantle"));
  r = run({}, {.argv0 = "./dir/vantle"});
  EXPECT_EQ(r.err, "./dir/vantle: missing file operand\n"
                   "Try './dir/vantle --help' for more information.\n");
}

// The directory is cut off where a /.libs/ part precedes the name, and an lt- prefix goes with it:
// ./build/.libs/lt-vantle gives vantle. Bare .libs/lt-vantle has no slash before .libs and stays
// whole, as does a path with no .libs in it.
TEST_F(Cli, program_name_of_a_build_tree_wrapper_is_the_base_name) {
  struct {
    char const *argv0;
    char const *name;
  } const cases[] = {
      {"./build/.libs/lt-vantle", "vantle"},
      {".libs/lt-vantle", ".libs/lt-vantle"},
      {"/x/.libs/vantle", "vantle"},
      {"/usr/bin/vantle", "/usr/bin/vantle"},
  };
  for (auto const &c : cases) {
    RunResult r = run({}, {.argv0 = c.argv0});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              std::string(c.name) + ": missing file operand\n")
        << c.argv0;
  }
}

TEST_F(Cli, help_leaves_out_the_translation_line_in_an_english_locale) {
  // An empty LC_ALL counts as unset and lets LANG choose the locale; a value there would win over
  // LANG.
  RunResult r = run({"--help"}, {.env = {"LC_ALL=", "LANG=en_US.UTF-8"}});
  // If the locale is missing the program stays in the C locale, which prints the line, so the
  // line's presence is taken for that case.
  if (r.out.find("Report vantle translation bugs") != std::string::npos)
    GTEST_SKIP() << "the en_US.UTF-8 locale is not installed";
  EXPECT_EQ(r.out, expected_help("vantle", "vantle", false));
  r = run({"--help"}, {.env = {"LC_ALL=POSIX"}});
  EXPECT_EQ(r.out, expected_help("vantle", "vantle", true));
}

// Options act in the order read: --context=x has given its warning by the time --help prints and
// exits, and --bogus, which would be an error, is not reached.
TEST_F(Cli, help_ends_the_run_where_the_parser_meets_it) {
  RunResult r = run({"--context=x", "--help", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, prefix + "warning: ignoring --context; it requires an SELinux-enabled kernel\n");
  EXPECT_EQ(r.out, expected_help("vantle", "vantle"));
}

TEST_F(Cli, version_text) {
  RunResult r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Room for the formatted notice. snprintf returns the length without the closing null, and
  // resize cuts the string to it, so that no null bytes enter the comparison; the notice has to
  // stay under 200 bytes.
  std::string notice(200, '\0');
  notice.resize(
      snprintf(notice.data(), notice.size(), VERSION_NOTICE_FORMAT, "(C)", VERSION_NOTICE_YEAR));
  EXPECT_EQ(r.out, "vantle (" PACKAGE_NAME ") " PACKAGE_VERSION "\n" + notice +
                       VERSION_LICENCE "Written by " VERSION_AUTHOR ".\n");
  // Seven lines: version, notice, three of licence, an empty one, the author.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7);
}

// --vers fits --version alone, as --verbose parts from it at the fourth letter. --pre fits both
// --preserve-timestamps and --preserve-context and is refused.
TEST_F(Cli, unambiguous_prefix_of_a_long_option_is_accepted) {
  RunResult r = run({"--vers"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 7), "vantle ");
  r = run({"--pre", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'--pre' is ambiguous"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - try_help.size()), try_help);
}

// Buffered output may meet the write failure only when it is flushed at exit. The run has to check
// that flush too, or it could end with 0 although the text was lost.
TEST_F(Cli, output_to_a_full_device_is_a_write_error) {
  RunResult r = run({"--help"}, {.stdout_full = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "write error: No space left on device\n");
  r = run({"--version"}, {.stdout_full = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "write error: No space left on device\n");
}

// A closed descriptor fails with EBADF where a full device gives ENOSPC. It is an error here
// because --version has text to write; a run that prints nothing ends with 0 in the same
// condition.
TEST_F(Cli, version_to_a_closed_stdout_is_a_write_error) {
  RunResult r = run({"--version"}, {.stdout_closed = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "write error: Bad file descriptor\n");
}

// --preserve-context is given for its warning, which is the text that cannot be written. The
// status is then the only sign of the failure, and b is still placed. The shell supplies the
// redirection of standard error.
TEST_F(Cli, stderr_that_cannot_be_written_fails_the_run_after_placing) {
  write_file("a", "A");
  EXPECT_EQ(shell(VANTLE_PROGRAM " --preserve-context a b 2>/dev/full"), 1);
  EXPECT_EQ(read_file("b"), "A");
}

TEST_F(Cli, closed_stdout_with_nothing_written_changes_nothing) {
  write_file("a", "A");
  RunResult r = run({"a", "b"}, {.stdout_closed = true});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("b"), "A");
  // A diagnostic with standard output closed is still written, and the status is its own.
  r = run({"a"}, {.stdout_closed = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "missing destination file operand after 'a'\n" + try_help);
}

// -v gives the run a line to print. The write error fails the run, but it does not undo the copy,
// so b holds the new content in spite of status 1.
TEST_F(Cli, verbose_output_to_a_full_device_fails_the_run_after_placing) {
  write_file("a", "A");
  RunResult r = run({"-v", "a", "b"}, {.stdout_full = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "write error: No space left on device\n");
  EXPECT_EQ(read_file("b"), "A");
}

// err is what follows the first prefix, or empty for a silent run. Where two lines are expected
// the second prefix has to be written out in the row, as context_with_argument does.
struct WarningCase {
  char const *name;
  std::vector<std::string> args;
  std::string err;
};

// Names the case in test listings and failure reports.
void PrintTo(WarningCase const &c, std::ostream *os) {
  *os << c.name;
}

// Each warning leaves the run to go on: the file is placed and the status is 0.
WarningCase const warnings[] = {
    {"context_without_argument", {"-Z", "--context", "a", "b"}, ""},
    {"context_with_argument",
     {"--context=CTX", "--context=two", "a", "b"},
     "warning: ignoring --context; it requires an SELinux-enabled kernel\n"
     "vantle: warning: ignoring --context; it requires an SELinux-enabled kernel\n"},
    {"preserve_context",
     {"--preserve-context", "a", "b"},
     "WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"},
    {"strip_program_without_strip",
     {"--strip-program=/nonexistent", "a", "b"},
     "WARNING: ignoring --strip-program option as -s option was not specified\n"},
    {"compare_with_special_mode",
     {"-C", "-m", "4755", "a", "b"},
     "the --compare (-C) option is ignored when you specify a mode with non-permission bits\n"},
    {"ignored_c", {"-c", "a", "b"}, ""},
};

class Warned : public E2E, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(Warned, run_goes_on) {
  WarningCase const &c = GetParam();
  write_file("a", "A");
  RunResult r = run(c.args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // A silent run must print nothing, not even the prefix, so an empty err is not joined to it.
  EXPECT_EQ(r.err, c.err.empty() ? "" : prefix + c.err);
  EXPECT_EQ(read_file("b"), "A");
}

INSTANTIATE_TEST_SUITE_P(Cli, Warned, ::testing::ValuesIn(warnings),
                         [](auto const &info) { return std::string(info.param.name); });

// Options after operands are accepted by default, so -m 600 sets the mode; 0600 differs from the
// default 0755 and shows that it was used.
TEST_F(Cli, operands_and_options_mix_unless_posixly_correct) {
  write_file("a", "A");
  RunResult r = run({"a", "b", "-m", "600"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of("b").st_mode & 07777, 0600u);

  // With POSIXLY_CORRECT option reading stops at the first operand, a. The run then has four
  // operands, a, c, -m and 600, and the last of several must be a directory.
  r = run({"a", "c", "-m", "600"}, {.env = {"POSIXLY_CORRECT=1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "target '600' is not a directory\n");
  EXPECT_FALSE(exists("c"));

  // After -- nothing is an option: -m is the source and 600 the destination.
  r = run({"--", "-m", "600"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot stat '-m': No such file or directory\n");
}

TEST_F(Cli, last_directory_operand_selects_the_directory_form) {
  write_file("a", "A");
  make_dir("d");
  RunResult r = run({"a", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("d/a"), "A");

  // With -T the directory itself is the destination, and the copy engine refuses it.
  r = run({"-T", "a", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot overwrite directory 'd' with non-directory\n");
}

// -D does not turn an existing directory into a file destination: d still receives the copy as
// d/a.
TEST_F(Cli, leading_directories_option_makes_no_directory_operand) {
  write_file("a", "A");
  make_dir("d");
  RunResult r = run({"-D", "a", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("d/a"), "A");

  // The trailing slash asks for x/y to be a directory already, and -D does not make it. The check
  // comes before leading directories are made, so x is absent too.
  r = run({"-D", "a", "x/y/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "target 'x/y/' is not a directory: No such file or directory\n");
  EXPECT_FALSE(exists("x"));
}

// Mode 0700 keeps nobody from searching locked, so the lookup of locked/sub fails with EACCES and
// not ENOENT. Whether it is a directory stays unknown, so the run has to stop instead of treating
// it as the name of a new file.
TEST_F(Cli, unreadable_target_operand_is_fatal) {
  NEEDS_OTHER_USER("run the program as nobody in a directory nobody does not own");
  make_dir("locked", 0700);
  write_file("a", "A");
  RunResult r = run({"a", "locked/sub"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "failed to access 'locked/sub': Permission denied\n");
}

} // namespace

namespace {

TEST_F(Cli, names_in_messages_are_quoted_for_the_locale) {
  // A UTF-8 locale gets the curly quotes U+2018 and U+2019, and the tab in the name is shown as a
  // backslash and a t.
  RunResult r = run({"nope\tx", "b"}, {.env = {"LC_ALL=C.UTF-8"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot stat \u2018nope\\tx\u2019: No such file or directory\n");
  // With no locale asked for the quotes are plain, so the apostrophe inside the name needs a
  // backslash; the byte 0xff is not printable there and appears in octal as 377.
  r = run({"it's\xff", "b"});
  EXPECT_EQ(r.err, prefix + "cannot stat 'it\\'s\\377': No such file or directory\n");
}

} // namespace
