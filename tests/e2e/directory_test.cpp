// Making directories: the -d form and the leading directories of -D.
#include "harness.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Directories = E2E;

// Drops the file type but keeps the set-ID and sticky bits beside the nine permission bits, so a
// set-group-ID bit inherited from a parent shows in a comparison: 042755 becomes 02755.
mode_t mode_of(struct stat const &st) {
  return st.st_mode & 07777;
}

// A directory nobody may create entries in and enter but not open: the program's directory
// work there has no descriptor of the working directory to start from.
#define MAKE_UNREADABLE_WORKING_DIRECTORY(name)                                                    \
  do {                                                                                             \
    make_dir(name, 0333);                                                                          \
    ASSERT_EQ(chown(path(name).c_str(), 65534, 65534), 0);                                         \
  } while (0)

// The mode from -m goes to the last component alone; a and a/b, made on the way, get 0755.
// Comparing the whole output also fixes the order, parents before children, with one line per
// directory.
TEST_F(Directories, ancestors_get_0755_and_the_last_the_requested_mode) {
  RunResult r = run({"-d", "-v", "-m", "700", "a/b/c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'a'\n"
                   "vantle: creating directory 'a/b'\n"
                   "vantle: creating directory 'a/b/c'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(lstat_of("a")), 0755u);
  EXPECT_EQ(mode_of(lstat_of("a/b")), 0755u);
  EXPECT_EQ(mode_of(lstat_of("a/b/c")), 0700u);
}

TEST_F(Directories, mode_given_to_new_directories) {
  // For a new directory a symbolic mode is counted from no bits at all, not from 0755: u+x alone
  // leaves 0100. The X in +X grants execute because the operand is a directory, which gives 0111.
  struct {
    char const *mode_text;
    mode_t mode;
  } const cases[] = {{"u+x", 0100}, {"644", 0644}, {"u=rwx,g+s", 02700}, {"+X", 0111}};
  int i = 0;
  for (auto const &c : cases) {
    // Appending, not "m" + ..., keeps g++ 12's false -Wrestrict of operator+ quiet.
    std::string name = "m";
    // A name of its own (m0, m1 and so on) makes each operand a new directory; a second use of one
    // name would test the adjusting of an existing directory instead.
    name += std::to_string(i++);
    RunResult r = run({"-d", "-m", c.mode_text, name});
    EXPECT_EQ(r.status, 0) << c.mode_text << ": " << r.err;
    EXPECT_EQ(mode_of(lstat_of(name)), c.mode) << c.mode_text;
  }
}

TEST_F(Directories, default_mode_and_several_operands) {
  RunResult r = run({"-d", "x", "y/z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(lstat_of("x")), 0755u);
  EXPECT_EQ(mode_of(lstat_of("y/z")), 0755u);
}

TEST_F(Directories, only_the_operand_gets_the_owner) {
  NEEDS_CHOWN("give a directory to nobody");
  // The ancestor a has to stay with uid 0, the user the program runs as here, while a/b is given
  // away.
  RunResult r = run({"-d", "-o", "65534", "-g", "65534", "a/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of("a").st_uid, 0u);
  EXPECT_EQ(lstat_of("a/b").st_uid, 65534u);
  EXPECT_EQ(lstat_of("a/b").st_gid, 65534u);
}

TEST_F(Directories, existing_directory_is_adjusted_without_announcement) {
  make_dir("e", 0700);
  // The change from 0700 to 0751 is made silently even under -v: the announcement belongs to the
  // making of a directory, not to the adjusting of one.
  RunResult r = run({"-d", "-v", "-m", "751", "e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(lstat_of("e")), 0751u);
}

TEST_F(Directories, symbolic_mode_keeps_bits_it_does_not_name) {
  // A directory keeps its set-group-ID bit unless the mode names it.
  make_dir("g", 02755);
  RunResult r = run({"-d", "-m", "u=rwx,go=rx", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(lstat_of("g")), 02755u);
  // Builds on the state the first run left. Here g-s names the set-group-ID bit and nothing else,
  // so that bit goes and the other bits stay: 02755 becomes 0755. Counting from no bits, as for a
  // new directory, would leave 0.
  r = run({"-d", "-m", "g-s", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(lstat_of("g")), 0755u);
}

TEST_F(Directories, a_file_in_the_way_fails_that_operand_only) {
  write_file("x", "file");
  // The failing operand comes first, so y shows that the run goes on after it, and the status
  // shows that the later success does not hide the failure.
  RunResult r = run({"-d", "x", "y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create directory 'x': File exists\n");
  EXPECT_TRUE(S_ISDIR(lstat_of("y").st_mode));
  EXPECT_EQ(read_file("x"), "file");
}

TEST_F(Directories, only_created_ancestors_are_announced) {
  // Once n is made, n/.. is the scratch directory itself, which exists already. The operand
  // therefore gets no line and the ancestor does.
  RunResult r = run({"-d", "-v", "n/.."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'n'\n");
}

// Options that matter for copying files are accepted together with -d instead of being refused.
// The second run names dd again, so -C is tried on a directory that exists.
TEST_F(Directories, file_options_have_no_effect_on_directories) {
  RunResult r = run({"-d", "-p", "-b", "-S", "~", "-D", "dd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(lstat_of("dd").st_mode));
  r = run({"-d", "-C", "dd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(Directories, unreadable_working_directory_still_gets_every_operand) {
  NEEDS_NOBODY("be unable to open the working directory");
  // nobody may create entries in wd but not open it.
  make_dir("wd", 0333);
  ASSERT_EQ(chown(path("wd").c_str(), 65534, 65534), 0);
  // The order matters: r follows an operand with an ancestor. If the walk into p changed where
  // relative names start and the program could not get back, r would turn up somewhere other than
  // wd/r. The absolute operand comes last and does not depend on wd at all.
  RunResult r = run({"-d", "p/q", "r", dir() + "/abs"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISDIR(lstat_of("wd/p/q").st_mode));
  EXPECT_TRUE(S_ISDIR(lstat_of("wd/r").st_mode));
  EXPECT_TRUE(S_ISDIR(lstat_of("abs").st_mode));
}

TEST_F(Directories, failure_from_an_unreadable_working_directory_counts) {
  NEEDS_NOBODY("be unable to open the working directory");
  make_dir("wd", 0333);
  ASSERT_EQ(chown(path("wd").c_str(), 65534, 65534), 0);
  write_file("wd/file", "F", 0644);
  // The failure comes from the first operand and the success from the second, so a status taken
  // from the last operand alone would be 0. The message names the component that is in the way,
  // file, and not the whole operand.
  RunResult r = run({"-d", "file/y", "r/u"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create directory 'file': Not a directory\n");
  EXPECT_TRUE(S_ISDIR(lstat_of("wd/r/u").st_mode));
}

// Gives directory NAME a default ACL of owner rwx, group r-x and others nothing.
bool give_default_acl(std::string const &name) {
  // The structs mirror the attribute's binary form. An entry takes 2 + 2 + 4 = 8 bytes and the
  // version 4, so the whole is 4 + 3 * 8 = 28 bytes without padding and can be handed over as it
  // lies in memory. Changing a field's width or order breaks that.
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version;
    entry entries[3];
  } const acl = {2, {{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x20, 0, ~0u}}};
  // Any failure gives false, whatever its cause; the caller then skips its test.
  return setxattr(name.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

// An operand must end with exactly the mode asked for, whatever its parent passes on, while an
// ancestor made on the way keeps what it was given. Hence sg/n stays 02755 but sg/n/m is 0755, and
// acl/p has 0755 cut by the list to 0750 but acl/p/q is 0755.
TEST_F(Directories, what_a_parent_gives_a_new_directory_is_undone_where_it_matters) {
  NEEDS_REAL_METADATA("let the program see the lists the test gives");
  make_dir("sg", 02755);
  make_dir("acl", 0755);
  if (!give_default_acl(path("acl")))
    GTEST_SKIP() << "needs a file system with access control lists";
  // The operands in args are relative to cwd, but the names in modes are relative to the scratch
  // directory, so a made in sg is looked up as sg/a. The cases share sg and acl with no cleaning
  // between them, so a new case needs names not yet used there.
  struct {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::pair<char const *, mode_t>> modes;
  } const cases[] = {
      // The set-group-ID bit a parent passes on, and the bits its default ACL takes away,
      // in any order of parents, the working directory's own among them.
      {{"-d", "plain", "sg/x", "acl/y", "sg/n/m", "z", "acl/p/q"},
       "",
       {{"plain", 0755},
        {"sg/x", 0755},
        {"acl/y", 0755},
        {"sg/n", 02755},
        {"sg/n/m", 0755},
        {"z", 0755},
        {"acl/p", 0750},
        {"acl/p/q", 0755}}},
      {{"-d", "a", "b", "c/d"}, "sg", {{"sg/a", 0755}, {"sg/b", 0755}, {"sg/c/d", 0755}}},
      {{"-d", "a", "b"}, "acl", {{"acl/a", 0755}, {"acl/b", 0755}}},
      // A mode that does not name the set-group-ID bit leaves it as the parent gave it.
      {{"-d", "-m", "u=rwx,go=rx", "sg/k", "sg/l"}, "", {{"sg/k", 02755}, {"sg/l", 02755}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.args[1] + " in '" + c.cwd + "'");
    // What mkdir gives is remembered for a parent, so the first case mixes parents: plain and z
    // are both made in the working directory, with sg and acl in between. A finding from one
    // parent applied to another would leave a wrong mode.
    RunResult r = run(c.args, {.cwd = c.cwd});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (auto const &[name, mode] : c.modes)
      EXPECT_EQ(mode_of(lstat_of(name)), mode) << name;
  }
}

TEST_F(Directories, link_put_in_place_of_a_new_directory_is_never_followed) {
  NEEDS_CHOWN("give the victim directory away");
  // The args follow -d, and err lacks the program's prefix; an empty err means that nothing at all
  // may be reported.
  struct {
    std::vector<std::string> args;
    bool as_nobody;
    int status;
    std::string err;
  } const cases[] = {
      {{"-o", "65534", "-m", "777", "new"},
       false,
       1,
       "cannot change owner and permissions of 'new': Not a directory\n"},
      {{"-m", "1777", "new"}, false, 1, "cannot change permissions of 'new': Not a directory\n"},
      // Unreadable by its owner: still adjusted through a descriptor, never by name.
      {{"-m", "2311", "new"}, true, 1, "cannot change permissions of 'new': Not a directory\n"},
      // What mkdir gave is looked at: the link shows.
      {{"-m", "700", "new"}, false, 1, "cannot change permissions of 'new': Not a directory\n"},
      // Once seen for the first, what mkdir gives in this parent is known: nothing is done
      // after it, and the link is left alone.
      {{"-m", "700", "first", "new"}, false, 0, ""},
  };
  for (auto const &c : cases) {
    std::string trace;
    for (auto const &a : c.args)
      trace += a + " ";
    SCOPED_TRACE(trace);
    make_dir("victim", 0700);
    // The victim belongs to the user the program runs as, so the system would permit a change to
    // it. If the link were followed, the change would succeed and show below, rather than be
    // hidden by a refusal.
    uid_t const victim_owner = c.as_nobody ? 65534 : 0;
    ASSERT_EQ(chown(path("victim").c_str(), victim_owner, victim_owner), 0);
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(
        args, with_faults({"VANTLE_SHIM_SWAP=new:" + path("victim")}, {.as_nobody = c.as_nobody}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err.empty() ? "" : prefix + c.err);
    struct stat const victim = lstat_of("victim");
    // Where the mode asked for is 700, the victim's mode would look the same either way; there the
    // status and the message tell the cases apart.
    EXPECT_EQ(mode_of(victim), 0700u);
    EXPECT_EQ(victim.st_uid, victim_owner);
    EXPECT_TRUE(S_ISLNK(lstat_of("new").st_mode));
    // The link new is removed without touching what it points to, and -f covers the cases that
    // made no first. As rmdir takes only an empty directory, this also fails if something was made
    // inside the victim.
    ASSERT_EQ(shell("rm -rf new first && rmdir victim"), 0);
  }
}

TEST_F(Directories, link_put_in_place_of_a_new_directory_named_with_a_slash_is_never_followed) {
  // A trailing slash makes the system follow a link even where no link is to be followed.
  make_dir("victim", 0700);
  // Unlike the swap used in the test above, this is a shell command, run once the directory named
  // before the colon has been made. That name is written new/ with its slash, as in the operand.
  std::string const flip =
      "rmdir " + path("new") + " && ln -s " + path("victim") + " " + path("new");
  // The two modes take different ways: 1777 has a bit mkdir does not give for sure, so the
  // directory is opened and adjusted, while for 700 it is looked at by name. Both have to notice
  // the link.
  for (auto const &mode : {"1777", "700"}) {
    SCOPED_TRACE(mode);
    RunResult r =
        run({"-d", "-m", mode, "new/"}, with_faults({"VANTLE_SHIM_AFTER_MKDIR=new/:" + flip}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + "cannot change permissions of 'new/': Not a directory\n");
    EXPECT_EQ(mode_of(lstat_of("victim")), 0700u);
    EXPECT_TRUE(S_ISLNK(lstat_of("new").st_mode));
    ASSERT_EQ(shell("rm new"), 0);
  }
}

TEST_F(Directories, mode_is_set_without_the_change_of_mode_that_takes_flags) {
  // An older kernel lacks it (ENOSYS); a system-call filter may refuse it (EPERM).
  for (int errnum : {ENOSYS, EPERM}) {
    SCOPED_TRACE(errnum);
    std::string const name = "n" + std::to_string(errnum);
    // Call 452 is 0x1c4, fchmodat2. The mode needs its sticky bit here: with a plain mode such as
    // 755, what mkdir gives may be enough and the refused call would never be tried. The second
    // operand lies in the first, so the other way of setting the mode is also tried below a parent
    // that is not the working directory.
    RunResult r = run({"-d", "-m", "1777", name, name + "/sub"},
                      with_faults({"VANTLE_SHIM_SYSCALL_FAIL=452:" + std::to_string(errnum)}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mode_of(lstat_of(name)), 01777u);
    EXPECT_EQ(mode_of(lstat_of(name + "/sub")), 01777u);
  }
}

TEST_F(Directories, link_put_in_place_of_a_new_ancestor_is_not_entered) {
  write_file("src", "S");
  // Both forms make the ancestor a/b and then have to enter it. The mkdir itself succeeds; the
  // error is that of opening a link as a directory without following it. The name is quoted in the
  // message of -d and not in that of -D.
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"-d", "a/b/c"}, "cannot create directory 'a/b': Not a directory\n"},
      {{"-D", "src", "a/b/file"}, "cannot create directory a/b: Not a directory\n"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.args[0]);
    make_dir("victim", 0700);
    RunResult r = run(c.args, with_faults({"VANTLE_SHIM_SWAP=b:" + path("victim")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + c.err);
    EXPECT_EQ(r.out, "");
    // The victim has to be empty: c or file in it would mean that the walk went through the link.
    EXPECT_EQ(shell("test -z \"$(ls -A victim)\""), 0) << "something was made in the victim";
    EXPECT_EQ(mode_of(lstat_of("victim")), 0700u);
    EXPECT_TRUE(S_ISLNK(lstat_of("a/b").st_mode));
    ASSERT_EQ(shell("rm -r a victim"), 0);
  }
}

TEST_F(Directories, existing_operand_named_through_a_link_is_followed) {
  make_dir("target", 0700);
  make_symlink("target", "link");
  // The counterpart of the tests above: this link was there before the run and the user named it,
  // so its target gets 0750 and the link stays a link.
  RunResult r = run({"-d", "-m", "750", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(lstat_of("target")), 0750u);
  EXPECT_TRUE(S_ISLNK(lstat_of("link").st_mode));
}

// The directory is swapped between the look at it and its opening. The mode asked for, 755, has to
// differ from the 0700 it has, since a directory already as asked is not opened and there would be
// nothing to catch.
TEST_F(Directories, existing_operand_swapped_for_a_link_after_its_look_is_not_adjusted) {
  locale_t const de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  // An empty err marks a case that cannot run here. The German text takes the system's own wording
  // for EAGAIN from the locale, so it does not depend on how the C library translates it.
  struct {
    char const *locale;
    std::string err;
  } const cases[] = {
      {"C", "cannot change permissions of 'd': Resource temporarily unavailable\n"},
      {"C.UTF-8", "cannot change permissions of \u2018d\u2019: Resource temporarily unavailable\n"},
      {"de_DE.UTF-8", de == nullptr || !VANTLE_CATALOGUES
                          ? ""
                          : "Zugriffsrechte von \u201ed\u201c k\u00f6nnen nicht "
                            "ge\u00e4ndert werden: " +
                                std::string(strerror_l(EAGAIN, de)) + "\n"},
  };
  // The error text was copied into a string in cases, so the locale is no longer needed.
  if (de != nullptr)
    freelocale(de);
  for (auto const &c : cases) {
    SCOPED_TRACE(c.locale);
    if (c.err.empty())
      continue; // the locale or the catalogues are not there
    make_dir("d", 0700);
    make_dir("victim", 0700);
    RunResult r =
        run({"-d", "-m", "755", "d"}, with_faults({"VANTLE_SHIM_STAT_SWAP=d:" + path("victim"),
                                                   std::string("LC_ALL=") + c.locale},
                                                  {.program = VANTLE_BUILDTREE_PROGRAM}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + c.err);
    EXPECT_EQ(mode_of(lstat_of("victim")), 0700u);
    // The directory that was looked at now has the name d.moved. Neither it nor the victim may
    // have received 0755.
    EXPECT_EQ(mode_of(lstat_of("d.moved")), 0700u);
    EXPECT_TRUE(S_ISLNK(lstat_of("d").st_mode));
    ASSERT_EQ(shell("rm d && rmdir d.moved victim"), 0);
  }
}

TEST_F(Directories, lines_from_an_unreadable_working_directory_are_written_exactly_once) {
  NEEDS_OTHER_USER("run as nobody");
  MAKE_UNREADABLE_WORKING_DIRECTORY("wd");
  std::string const expected = "vantle: creating directory 'p'\n"
                               "vantle: creating directory 'p/q'\n"
                               "vantle: creating directory 'r'\n";
  RunResult r = run({"-d", "-v", "p/q", "r"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // The piped run below makes p/q and r again. If they were still there, it would announce
  // nothing, because existing directories get no line.
  ASSERT_EQ(shell("rm -r wd/p wd/r"), 0);

  // The leading directories of -D are made relative to each other, from the unreadable
  // working directory itself, and each line is written once.
  write_file("wd/src", "S", 0644);
  r = run({"-D", "-v", "src", "m/n/file"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'm'\n"
                   "vantle: creating directory 'm/n'\n"
                   "'src' -> 'm/n/file'\n");
  EXPECT_EQ(read_file("wd/m/n/file"), "S");

  // Here the output goes into a pipe instead of to the harness. Just the program runs as nobody;
  // the shell around it keeps its own rights and opens ../piped. The status is that of cat, so it
  // is the content of the file that shows whether the program did its work.
  ASSERT_EQ(shell("cd wd && setpriv --reuid=65534 --regid=65534 --clear-groups "
                  "env -i LC_ALL=C " VANTLE_PROGRAM " -d -v p/q r | cat > ../piped"),
            0);
  // Run by its full name there, which is then the prefix of each line.
  std::string piped = expected;
  // Puts the full program name in place of the prefix on each line. The search goes on from the
  // end of the line, not from the replaced text: the full name may itself end in the prefix, which
  // would then be found again without end. With no newline left, find gives npos and the loop
  // stops.
  for (size_t at = 0; (at = piped.find(prefix, at)) != std::string::npos;)
    at = piped.replace(at, prefix.size(), VANTLE_PROGRAM ": ").find('\n', at);
  EXPECT_EQ(read_file("piped"), piped);
}

TEST_F(Directories, removed_working_directory_fails_only_the_relative_operands) {
  // Nothing is made wherever else the process might be; the absolute operand still works.
  ASSERT_EQ(shell("mkdir wd && cd wd && rmdir ../wd && env -i LC_ALL=C " VANTLE_PROGRAM
                  " -d a/b c " +
                  path("d") + " 2> ../err; echo $? > ../status"),
            0);
  // The program's own status, saved by echo; the shell command as a whole returns that of echo.
  EXPECT_EQ(read_file("status"), "1\n");
  EXPECT_EQ(read_file("err"),
            VANTLE_PROGRAM ": cannot create directory 'a': No such file or "
                           "directory\n" VANTLE_PROGRAM
                           ": cannot create directory 'c': No such file or directory\n");
  // The scratch directory is the parent of the removed one, the place where a process that had
  // moved up would have made them.
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("c"));
  EXPECT_TRUE(S_ISDIR(lstat_of("d").st_mode));
}

TEST_F(Directories, directory_another_user_put_in_place_of_the_new_one_is_left_alone) {
  NEEDS_OTHER_USER("make the directory as nobody");
  NEEDS_CHOWN("give the new directory a group");
  locale_t const de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  // Copied into a string before the locale is freed. It stays empty where the locale is missing,
  // and the German case is then skipped.
  std::string const again = de == nullptr ? "" : strerror_l(EAGAIN, de);
  if (de != nullptr)
    freelocale(de);
  struct {
    std::vector<std::string> args;
    char const *locale;
    std::string err;
  } const cases[] = {
      {{"-m", "1777"},
       "C",
       "cannot change permissions of 'pub/new': Resource temporarily unavailable\n"},
      {{"-g", "65534", "-m", "2770"},
       "C",
       "cannot change owner and permissions of 'pub/new': Resource temporarily unavailable\n"},
      {{"-m", "1777"},
       "C.UTF-8",
       "cannot change permissions of \u2018pub/new\u2019: Resource temporarily unavailable\n"},
      {{"-m", "1777"},
       "de_DE.UTF-8",
       again.empty() || !VANTLE_CATALOGUES
           ? ""
           : "Zugriffsrechte von \u201epub/new\u201c k\u00f6nnen nicht ge\u00e4ndert werden: " +
                 again + "\n"},
  };
  // Without the sticky bit, anyone may remove an entry of pub, whoever owns it. With mode 1777
  // nobody could not take away the directory the program made, and the swap would fail.
  make_dir("pub", 0777);
  for (auto const &c : cases) {
    SCOPED_TRACE(c.args[1] + std::string(" in ") + c.locale);
    if (c.err.empty())
      continue; // the locale or the catalogues are not there
    // Right after the program made pub/new, nobody puts a directory of his own there.
    std::string const take = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'rmdir " +
                             path("pub/new") + " && mkdir -m 700 " + path("pub/new") + "'";
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("pub/new");
    // The program has the rights to change a directory of nobody's, so no refusal by the system
    // protects it. What has to stop the change is the program's own look at the owner, which it
    // reports as EAGAIN.
    RunResult r =
        run(args,
            with_faults({"VANTLE_SHIM_AFTER_MKDIR=new:" + take, std::string("LC_ALL=") + c.locale},
                        {.program = VANTLE_BUILDTREE_PROGRAM}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + c.err);
    struct stat const taken = lstat_of("pub/new");
    // In the case with -g the group asked for is the one the directory has already, so there it is
    // the mode, 0700 and not 2770, that shows it was left alone.
    EXPECT_EQ(mode_of(taken), 0700u);
    EXPECT_EQ(taken.st_uid, 65534u);
    EXPECT_EQ(taken.st_gid, 65534u);
    ASSERT_EQ(shell("rmdir pub/new"), 0);
  }
}

// ---- -D ----

TEST_F(Directories, leading_directories_are_made_before_the_copy) {
  write_file("src", "S");
  // The mode from -m is for the file: it gets 0600, while the directories made for it get 0755.
  // Their lines come before the line of the copy.
  RunResult r = run({"-D", "-v", "-m", "600", "src", "a/b/c/file"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vantle: creating directory 'a'\n"
                   "vantle: creating directory 'a/b'\n"
                   "vantle: creating directory 'a/b/c'\n"
                   "'src' -> 'a/b/c/file'\n");
  for (char const *d : {"a", "a/b", "a/b/c"})
    EXPECT_EQ(mode_of(lstat_of(d)), 0755u) << d;
  EXPECT_EQ(mode_of(lstat_of("a/b/c/file")), 0600u);
  EXPECT_EQ(read_file("a/b/c/file"), "S");
}

TEST_F(Directories, existing_leading_directories_are_left_alone) {
  write_file("src", "S");
  make_dir("a", 0700);
  RunResult r = run({"-D", "-v", "src", "a/file"});
  EXPECT_EQ(r.status, 0) << r.err;
  // No line for a, which was there already, and its 0700 is not widened to the 0755 a new leading
  // directory gets.
  EXPECT_EQ(r.out, "'src' -> 'a/file'\n");
  EXPECT_EQ(mode_of(lstat_of("a")), 0700u);
}

TEST_F(Directories, leading_component_that_is_a_file_stops_before_the_copy) {
  write_file("src", "S");
  write_file("f", "file");
  // (Without -T the operand check itself finds that f is no directory.)
  RunResult r = run({"-D", "-T", "src", "f/x/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot create directory f: Not a directory\n");
  EXPECT_EQ(read_file("f"), "file");
}

TEST_F(Directories, absolute_names_need_no_saved_directory) {
  write_file("src", "S");
  RunResult r = run({"-D", path("src"), path("deep/er/file")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("deep/er/file"), "S");
}

TEST_F(Directories, leading_directories_from_an_unreadable_working_directory) {
  NEEDS_NOBODY("be unable to open the working directory");
  make_dir("wd", 0333);
  ASSERT_EQ(chown(path("wd").c_str(), 65534, 65534), 0);
  write_file("wd/src", "S", 0644);
  // After making m and m/n the program still has to find src and place the file by names relative
  // to wd, which it cannot open to come back to. The source is readable by others so that nobody
  // can copy it.
  RunResult r = run({"-D", "src", "m/n/file"}, {.as_nobody = true, .cwd = "wd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("wd/m/n/file"), "S");
}

// ---- -D -t ----

TEST_F(Directories, missing_target_directory_is_made_with_its_ancestors) {
  write_file("a", "A");
  write_file("b", "B");
  // With two sources the directories are made and announced once, before the first copy. The 640
  // is for the files alone.
  RunResult r = run({"-D", "-v", "-m", "640", "-t", "x/y/z", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "vantle: creating directory 'x'\n"
                   "vantle: creating directory 'x/y'\n"
                   "vantle: creating directory 'x/y/z'\n"
                   "'a' -> 'x/y/z/a'\n"
                   "'b' -> 'x/y/z/b'\n");
  for (char const *d : {"x", "x/y", "x/y/z"})
    EXPECT_EQ(mode_of(lstat_of(d)), 0755u) << d;
  EXPECT_EQ(mode_of(lstat_of("x/y/z/a")), 0640u);
  EXPECT_EQ(read_file("x/y/z/a"), "A");
  EXPECT_EQ(read_file("x/y/z/b"), "B");
}

// One run with -D and -t and all that it must leave behind. Both outputs are compared whole, so an
// empty text demands silence.
struct TargetCase {
  char const *name;
  std::vector<std::string> args; // run where a, b, the file f, the directory d and the
                                 // dangling link l are
  int status;
  char const *out, *err;                // err without the program's prefix
  std::vector<std::string> placed;      // files that must hold the content of their source
  std::vector<std::string> absent = {}; // names that must not exist afterwards
};

// The first field becomes part of a test's name, so it must be unique and made of letters, digits
// and underscores. In p/../q/./r the components .. and . exist already and get no line, and q
// lands beside p. A source that fails does not stop the directory from being made, but a refused
// combination of options has to leave n unmade.
TargetCase const target_cases[] = {
    {"existing_directory_is_used_as_it_is",
     {"-D", "-v", "-t", "d", "a"},
     0,
     "'a' -> 'd/a'\n",
     "",
     {"d/a"}},
    {"option_before_the_leading_directories_option",
     {"-t", "n", "-D", "-v", "a"},
     0,
     "vantle: creating directory 'n'\n'a' -> 'n/a'\n",
     "",
     {"n/a"}},
    {"failing_source_among_good_ones",
     {"-D", "-v", "-t", "n", "a", "nope", "b"},
     1,
     "vantle: creating directory 'n'\n'a' -> 'n/a'\n'b' -> 'n/b'\n",
     "cannot stat 'nope': No such file or directory\n",
     {"n/a", "n/b"},
     {"n/nope"}},
    {"first_source_failing",
     {"-D", "-t", "n", "nope", "a"},
     1,
     "",
     "cannot stat 'nope': No such file or directory\n",
     {"n/a"}},
    {"relative_components",
     {"-D", "-v", "-t", "p/../q/./r", "a"},
     0,
     "vantle: creating directory 'p'\n"
     "vantle: creating directory 'p/../q'\n"
     "vantle: creating directory 'p/../q/./r'\n"
     "'a' -> 'p/../q/./r/a'\n",
     "",
     {"q/r/a"},
     {"p/r"}},
    {"trailing_slashes",
     {"-D", "-v", "-t", "s//", "a"},
     0,
     "vantle: creating directory 's'\n'a' -> 's/a'\n",
     "",
     {"s/a"}},
    {"inside_an_existing_directory",
     {"-D", "-v", "-t", "d/new", "a", "b"},
     0,
     "vantle: creating directory 'd/new'\n'a' -> 'd/new/a'\n'b' -> 'd/new/b'\n",
     "",
     {"d/new/a", "d/new/b"}},
    {"file_in_place_of_the_directory",
     {"-D", "-t", "f", "a"},
     1,
     "",
     "target 'f' is not a directory\n",
     {},
     {}},
    {"file_in_place_of_an_ancestor",
     {"-D", "-t", "f/n", "a"},
     1,
     "",
     "failed to access 'f/n': Not a directory\n",
     {},
     {}},
    {"dangling_link_in_place_of_an_ancestor",
     {"-D", "-v", "-t", "l/n", "a"},
     1,
     "",
     "cannot create directory l: File exists\n",
     {},
     {"gone"}},
    {"empty_name",
     {"-D", "-t", "", "a"},
     1,
     "",
     "failed to access '': No such file or directory\n",
     {}},
    {"no_target_directory_form",
     {"-D", "-T", "-t", "n", "a", "b"},
     1,
     "",
     "cannot combine --target-directory (-t) and --no-target-directory (-T)\n",
     {},
     {"n"}},
    {"directory_form",
     {"-D", "-d", "-t", "n", "x"},
     1,
     "",
     "target directory not allowed when installing a directory\n",
     {},
     {"n", "x"}},
};

class TargetDirectory : public E2E, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetDirectory, made_under_the_leading_directories_option) {
  TargetCase const &c = GetParam();
  write_file("a", "A");
  write_file("b", "B");
  write_file("f", "F");
  make_dir("d");
  make_symlink("gone", "l");
  RunResult r = run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err[0] == '\0' ? "" : prefix + c.err);
  // The last letter of a placed name tells its source: a must hold "A", anything else is compared
  // with "B". The name must not be empty, as size() - 1 would wrap round and substr would throw.
  for (std::string const &name : c.placed)
    EXPECT_EQ(read_file(name), name.substr(name.size() - 1) == "a" ? "A" : "B") << name;
  for (std::string const &name : c.absent)
    EXPECT_FALSE(exists(name)) << name;
  // Checked in every case, though it matters most where f stands in the place of a directory.
  EXPECT_EQ(read_file("f"), "F");
}

// The case's name ends the full test name, as in
// Directories/TargetDirectory.made_under_the_leading_directories_option/trailing_slashes, so one
// case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Directories, TargetDirectory, ::testing::ValuesIn(target_cases),
                         [](auto const &info) { return std::string(info.param.name); });

TEST_F(Directories, made_target_directory_is_the_process_s_own_and_the_file_gets_the_owner) {
  NEEDS_CHOWN("give the placed file to nobody");
  write_file("a", "A");
  RunResult r = run({"-D", "-o", "65534", "-g", "65534", "-t", "n/m", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The program runs as the same user as the test, so the test's own effective ids are those the
  // new directories must have; 65534 here would mean that -o and -g had reached beyond the file.
  for (char const *d : {"n", "n/m"}) {
    EXPECT_EQ(lstat_of(d).st_uid, geteuid()) << d;
    EXPECT_EQ(lstat_of(d).st_gid, getegid()) << d;
  }
  EXPECT_EQ(lstat_of("n/m/a").st_uid, 65534u);
  EXPECT_EQ(lstat_of("n/m/a").st_gid, 65534u);
}

TEST_F(Directories, target_directory_that_cannot_be_made_places_nothing) {
  NEEDS_OTHER_USER("run the program as nobody in a directory nobody may not write");
  write_file("a", "A");
  make_dir("ro", 0755);
  // ro can be entered but not written by nobody, so the first missing component, ro/n, is the one
  // that fails and is named. Two sources are given so that a report for each of them would show as
  // extra lines, and -v so that any directory made or file copied would show in the output.
  RunResult r = run({"-D", "-v", "-t", "ro/n/m", "a", "a"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // One report for the directory, none for each source.
  EXPECT_EQ(r.err, prefix + "cannot create directory ro/n: Permission denied\n");
  EXPECT_FALSE(exists("ro/n"));
}

} // namespace
