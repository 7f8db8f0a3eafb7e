// Manifests of what a run places, and the staged installs they make possible: each entry as
// the file stands (or, unprivileged, as root would have made it), read back by the archive
// tool that users have, parallel runs appending to one manifest, and a disk that fills up.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Manifest = E2E;

#define NEEDS_TOOL(tool, what)                                                                     \
  do {                                                                                             \
    if (shell("command -v " tool " >/dev/null") != 0)                                              \
      GTEST_SKIP() << "needs " tool " to " what " (Debian package: " << package_of(tool) << ")";   \
  } while (0)

char const *package_of(std::string const &tool) {
  return tool == "bsdtar" ? "libarchive-tools" : tool == "make" ? "make" : tool.c_str();
}

// A shell command line that runs COMMAND as nobody, in the scratch directory.
std::string as_nobody(std::string const &command) {
  if (needs::kernel_euid() == needs::nobody_id)
    return "sh -c '" + command + "'";
  return "env -u LD_PRELOAD setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command +
         "'";
}

// The entry lines of the manifest TEXT, without its first line.
std::vector<std::string> entry_lines(std::string const &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line != "#mtree")
      lines.push_back(line);
  return lines;
}

// The name an entry line starts with, decoded.
std::string entry_name(std::string const &line) {
  std::string name;
  for (size_t i = 0; i < line.size() && line[i] != ' '; i++) {
    if (line[i] == '\\' && i + 3 < line.size()) {
      name += static_cast<char>(std::stoi(line.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      name += line[i];
    }
  }
  return name;
}

// The keyword=value words of an entry line.
std::map<std::string, std::string> entry_words(std::string const &line) {
  std::map<std::string, std::string> words;
  std::istringstream in(line.substr(line.find(' ') + 1));
  for (std::string w; in >> w;)
    words[w.substr(0, w.find('='))] = w.substr(w.find('=') + 1);
  return words;
}

// What an entry for the file NAME says when it records what the file shows.
std::string shown_entry(std::string const &rel, std::string const &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return "cannot stat " + name;
  char buf[256];
  std::string e = rel;
  e += S_ISDIR(st.st_mode) ? " type=dir" : " type=file";
  snprintf(buf, sizeof buf, " mode=0%04o", st.st_mode & 07777);
  e += buf;
  if (struct passwd const *pw = getpwuid(st.st_uid))
    e += std::string(" uname=") + pw->pw_name;
  if (struct group const *gr = getgrgid(st.st_gid))
    e += std::string(" gname=") + gr->gr_name;
  e += " uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid);
  if (S_ISREG(st.st_mode))
    e += " size=" + std::to_string(st.st_size);
  snprintf(buf, sizeof buf, " time=%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec);
  return e + buf;
}

TEST_F(Manifest, each_file_directory_leading_directory_and_backup_is_recorded_as_it_stands) {
  NEEDS_REAL_METADATA("compare what the program recorded with the owners the kernel gives");
  write_file("src", "one");
  write_file("src2", "two, longer");
  make_dir("stage");
  std::string const m = "--manifest=" + path("m.mtree");
  std::string const root = "--manifest-root=stage";
  struct {
    std::vector<std::string> args;
  } const runs[] = {
      {{"-D", "-m", "640", "src", "stage/usr/share/doc/x"}},
      {{"-b", "-p", "-m", "755", "src2", "stage/usr/share/doc/x"}},
      {{"-d", "-m", "1777", "stage/tmp", "stage/var/spool"}},
      {{"-C", "-m", "755", "src2", "stage/usr/share/doc/x"}},
      {{"-m", "600", "src", "src2", "stage/tmp"}},
  };
  for (auto const &r : runs) {
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), {m, root});
    RunResult res = run(args);
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, "");
  }
  std::vector<std::string> const lines = entry_lines(read_file("m.mtree"));
  EXPECT_EQ(read_file("m.mtree").rfind("#mtree\n./usr type=dir ", 0), 0u);
  // The second run's entries supersede the first's; the comparison's entry is the same file
  // again, left as it was.
  std::vector<std::string> const names = {"./usr",
                                          "./usr/share",
                                          "./usr/share/doc",
                                          "./usr/share/doc/x",
                                          "./usr/share/doc/x",
                                          "./usr/share/doc/x~",
                                          "./tmp",
                                          "./var",
                                          "./var/spool",
                                          "./usr/share/doc/x",
                                          "./tmp/src",
                                          "./tmp/src2"};
  ASSERT_EQ(lines.size(), names.size()) << read_file("m.mtree");
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(entry_name(lines[i]), names[i]);
  // Every last entry of a name tells what the tree holds now.
  std::map<std::string, std::string> last;
  for (auto const &l : lines)
    last[entry_name(l)] = l;
  // A directory's time is the one it had when it was recorded: files were made in some of
  // them since.
  auto timeless = [](std::string const &line) {
    return line.find(" type=dir ") != std::string::npos ? line.substr(0, line.find(" time="))
                                                        : line;
  };
  for (auto const &[name, line] : last)
    EXPECT_EQ(timeless(line), timeless(shown_entry(name, path("stage/" + name.substr(2)))));
  EXPECT_EQ(entry_words(last["./usr/share/doc/x~"])["mode"], "00640");
  EXPECT_EQ(entry_words(last["./tmp"])["mode"], "01777");
  EXPECT_EQ(entry_words(last["./var"])["mode"], "00755");
}

// -D with a target directory that does not exist yet makes it and its ancestors, which are
// recorded before the files placed in it.
TEST_F(Manifest, a_target_directory_that_minus_d_makes_is_recorded_with_its_ancestors) {
  write_file("a", "a");
  write_file("b", "b");
  make_dir("stage");
  RunResult r =
      run({"--manifest=m", "--manifest-root=stage", "-D", "-t", "stage/new/dir", "a", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (auto const &line : entry_lines(read_file("m")))
    names.push_back(entry_name(line));
  EXPECT_EQ(names, (std::vector<std::string>{"./new", "./new/dir", "./new/dir/a", "./new/dir/b"}));
  // One outside the root is refused before anything is made.
  r = run({"--manifest=m", "--manifest-root=stage", "-D", "-t", "elsewhere/dir", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            prefix + "'elsewhere/dir' is outside the manifest root '" + path("stage") + "'\n");
  EXPECT_FALSE(exists("elsewhere"));
}

// What a run as root records of a real tree is what the archive tool finds there itself.
TEST_F(Manifest, an_archive_made_from_the_manifest_lists_what_the_tree_holds) {
  NEEDS_TOOL("bsdtar", "read the manifest");
  write_file("tool", std::string(8152, 't'));
  write_file("conf", "x=1\n");
  make_dir("root");
  std::string const m = "--manifest=" + path("m.mtree");
  std::string const r = "--manifest-root=" + path("root");
  for (auto const &args : std::vector<std::vector<std::string>>{
           {m, r, "-D", "-m", "4755", "tool", "root/usr/bin/tool"},
           {m, r, "-D", "-m", "640", "conf", "root/etc/tool/conf"},
           {m, r, "-d", "-m", "1777", "root/var/tmp"},
           {m, r, "-b", "-m", "600", "conf", "root/etc/tool/conf"}}) {
    RunResult res = run(args);
    ASSERT_EQ(res.status, 0) << res.err;
  }
  // The archive of the manifest against one the tool makes from the disk, of the same
  // names in the same order; the directories' times are what they were when recorded.
  ASSERT_EQ(
      shell("bsdtar -cf pkg.tar -C root @" + path("m.mtree") +
            " && bsdtar -tvf pkg.tar > listed && grep -v '^#' m.mtree | cut -d' ' -f1 "
            "| awk '!seen[$0]++' > names && (cd root && bsdtar -cnf ../ref.tar -T ../names) && "
            "bsdtar -tvf ref.tar > shown"),
      0);
  std::string const listed = read_file("listed"), shown = read_file("shown");
  auto without_dir_times = [](std::string const &listing) {
    std::istringstream in(listing);
    std::string out;
    for (std::string line; std::getline(in, line);)
      out += (line[0] == 'd' ? line.substr(0, 40) + line.substr(line.rfind(' ')) : line) + "\n";
    return out;
  };
  EXPECT_EQ(without_dir_times(listed), without_dir_times(shown));
  // A name recorded twice (the configuration, replaced) is one archive entry: the later
  // entry supersedes the earlier.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'),
            static_cast<long>(entry_lines(read_file("m.mtree")).size()) - 1);
  EXPECT_NE(listed.find("-rwsr-xr-x"), std::string::npos) << listed;
  EXPECT_NE(listed.find("drwxrwxrwt"), std::string::npos) << listed;
}

// A name is recorded so that the archive tool finds the file under exactly that name.
TEST_F(Manifest, awkward_names_come_back_intact_from_an_archive_made_from_the_manifest) {
  NEEDS_TOOL("bsdtar", "read the manifest");
  std::vector<std::string> const names = {
      "odd name", "line\nbreak", "tab\there", "#hash",     "back\\slash", "a=b",
      "-dash",    "caf\xc3\xa9", "latin\xe9", "trailing ", "*?[glob]",    "x\x7f",
  };
  make_dir("stage");
  make_dir("src");
  std::vector<std::string> args = {"--manifest=" + path("m.mtree"),
                                   "--manifest-root=" + path("stage"), "-t", "stage"};
  for (auto const &n : names) {
    write_file("src/" + n, "content of " + n);
    args.push_back("src/" + n);
  }
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> const lines = entry_lines(read_file("m.mtree"));
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(entry_name(lines[i]), "./" + names[i]);
    // Nothing but visible bytes, and none the format reads as a separator.
    for (char c : lines[i].substr(0, lines[i].find(' ')))
      EXPECT_TRUE(c > ' ' && c < 0x7f && c != '#' && c != '=') << lines[i];
  }
  ASSERT_EQ(shell("bsdtar -cf pkg.tar -C stage @" + path("m.mtree") +
                  " && mkdir out && bsdtar -xf pkg.tar -C out"),
            0);
  for (auto const &n : names)
    EXPECT_EQ(read_file("out/" + n), "content of " + n) << n;
}

// The rules of a package: files that belong to root, set-user-ID, to other accounts, a
// sticky directory, odd names; fifty files and directories in all, made in parallel.
std::string const staged_rules = R"MAKE(all:
FILES := $(shell seq -f f%02g 1 40)
install: $(FILES:%=install-%) install-suid install-daemon install-odd install-dirs
install-f%:
	$(INSTALL) -D -m 644 data $(DESTDIR)/usr/share/pkg/f$*
install-suid:
	$(INSTALL) -D -o root -g root -m 4755 tool $(DESTDIR)/usr/bin/tool
install-daemon:
	$(INSTALL) -D -o daemon -g adm -m 640 conf $(DESTDIR)/etc/pkg/daemon.conf
install-odd:
	$(INSTALL) -D -m 644 data "$(DESTDIR)/usr/share/pkg/odd name"
	$(INSTALL) -D -m 644 data "$(DESTDIR)/usr/share/pkg/new$$(printf '\nline')"
	$(INSTALL) -D -m 644 data "$(DESTDIR)/usr/share/pkg/latin$$(printf '\351')"
install-dirs:
	$(INSTALL) -d -m 1777 $(DESTDIR)/var/tmp
	$(INSTALL) -d -m 755 $(DESTDIR)/var/lib/pkg
)MAKE";

TEST_F(Manifest, a_staged_install_by_nobody_unpacks_as_root_with_every_owner_and_mode) {
  NEEDS_TOOL("bsdtar", "make and unpack the archive");
  NEEDS_TOOL("make", "run the install rules");
  NEEDS_NOBODY("stage an install as an ordinary user");
  make_dir("w", 0777);
  write_file("w/Makefile", staged_rules);
  write_file("w/data", "data\n");
  write_file("w/tool", std::string(8152, 't'), 0755);
  write_file("w/conf", "conf\n");
  std::string const w = path("w");
  // 1: the install rules run as nobody, in parallel, into the stage.
  ASSERT_EQ(shell("cd w && " +
                  as_nobody("make -s -j8 install DESTDIR=" + w + "/stage INSTALL=\"" +
                            VANTLE_PROGRAM " --unprivileged --manifest=" + w +
                            "/stage.mtree --manifest-root=" + w + "/stage\"") +
                  " > out 2>&1"),
            0)
      << read_file("w/out");
  EXPECT_EQ(read_file("w/out"), "");
  struct stat st = lstat_of("w/stage/usr/bin/tool");
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "a staging tree holds no set-user-ID file of nobody's";
  std::vector<std::string> const lines = entry_lines(read_file("w/stage.mtree"));
  EXPECT_EQ(read_file("w/stage.mtree").rfind("#mtree\n", 0), 0u);
  std::set<std::string> recorded;
  for (auto const &l : lines)
    recorded.insert(entry_name(l));
  // 40 + 3 files, the tool, the configuration, their leading directories, the two
  // directories and theirs, and the stage itself, which the first run made.
  for (char const *n : {".", "./usr/bin/tool", "./etc/pkg/daemon.conf", "./usr/share/pkg/odd name",
                        "./usr/share/pkg/new\nline", "./usr/share/pkg/latin\xe9", "./var/tmp",
                        "./var/lib/pkg", "./usr/share/pkg/f40", "./usr", "./etc", "./var"})
    EXPECT_EQ(recorded.count(n), 1u) << n;
  EXPECT_EQ(recorded.size(), 40u + 5 + 10 + 1);

  // 2: the archive, made by nobody, shows the recorded owners and modes.
  ASSERT_EQ(shell("cd w && " + as_nobody("bsdtar -cf pkg.tar -C stage @" + w +
                                         "/stage.mtree && bsdtar -tvf pkg.tar > listed")),
            0);
  std::string const listed = read_file("w/listed");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), static_cast<long>(lines.size()));
  EXPECT_NE(listed.find("-rwsr-xr-x  0 root   root     8152 "), std::string::npos) << listed;
  EXPECT_NE(listed.find("-rw-r-----  0 daemon adm "), std::string::npos) << listed;
  EXPECT_NE(listed.find("drwxrwxrwt  0 root   root "), std::string::npos) << listed;
  EXPECT_NE(listed.find("odd name"), std::string::npos) << listed;

  // 3: unpacked by root, every entry has its recorded owner, group and mode.
  NEEDS_CHOWN("unpack the archive with its owners");
  ASSERT_EQ(shell("mkdir unpacked && bsdtar -xpf w/pkg.tar -C unpacked"), 0);
  for (auto const &l : lines) {
    std::string const name = entry_name(l);
    std::map<std::string, std::string> words = entry_words(l);
    struct stat u = lstat_of("unpacked/" + name.substr(std::min<size_t>(2, name.size())));
    SCOPED_TRACE(l);
    EXPECT_EQ(u.st_mode & 07777, std::stoul(words["mode"], nullptr, 8));
    EXPECT_EQ(u.st_uid, std::stoul(words["uid"]));
    EXPECT_EQ(u.st_gid, std::stoul(words["gid"]));
    if (words["type"] == "file") {
      EXPECT_EQ(u.st_size, std::stol(words["size"]));
    }
  }
  EXPECT_EQ(lstat_of("unpacked/usr/bin/tool").st_mode & 07777, 04755u);
  EXPECT_EQ(lstat_of("unpacked/var/tmp").st_mode & 07777, 01777u);
}

// An unprivileged run records what was asked for: names with their IDs where this system
// knows them, a number alone, a name it does not know as given, root where none was asked.
TEST_F(Manifest, unprivileged_runs_record_the_owner_group_and_special_bits_asked_for) {
  write_file("src", "s");
  make_dir("stage");
  struct {
    std::vector<std::string> args;
    char const *entry; // after the name and type
  } const cases[] = {
      {{"-m", "4755", "src", "stage/a"}, "mode=04755 uname=root gname=root uid=0 gid=0"},
      {{"-o", "daemon", "-g", "adm", "-m", "2640", "src", "stage/b"},
       "mode=02640 uname=daemon gname=adm uid=1 gid=4"},
      {{"-o", "1234", "-g", "0x10", "src", "stage/c"}, "mode=00755 uid=1234 gid=16"},
      {{"-o", "no-such-user", "-g", "no-such-group", "src", "stage/d"},
       "mode=00755 uname=no-such-user gname=no-such-group"},
      {{"-d", "-m", "1777", "-o", "daemon", "stage/e"},
       "mode=01777 uname=daemon gname=root uid=1 gid=0"},
  };
  // The names of the second and last rows are known with these IDs on Debian.
  bool const daemon_known = getpwnam("daemon") && getpwnam("daemon")->pw_uid == 1 &&
                            getgrnam("adm") && getgrnam("adm")->gr_gid == 4;
  for (auto const &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--unprivileged", "--manifest=m", "--manifest-root=stage"});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  std::vector<std::string> const lines = entry_lines(read_file("m"));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); i++) {
    if ((i == 1 || i == 4) && !daemon_known)
      continue;
    std::string const &l = lines[i];
    size_t const from = l.find(" mode=") + 1;
    size_t const to = l.find(l.find(" size=") != std::string::npos ? " size=" : " time=");
    EXPECT_EQ(l.substr(from, to - from), cases[i].entry);
  }
  // The staged files are the caller's, with the permission bits alone.
  uid_t const me = needs::kernel_euid();
  for (char const *n : {"stage/a", "stage/b", "stage/c", "stage/d", "stage/e"}) {
    struct stat st = lstat_of(n);
    EXPECT_EQ(st.st_uid, me) << n;
    EXPECT_EQ(st.st_mode & 07000, 0u) << n;
  }
  EXPECT_EQ(lstat_of("stage/a").st_mode & 07777, 0755u);
  EXPECT_EQ(lstat_of("stage/e").st_mode & 07777, 0777u);

  // Without a manifest, owners and special bits are simply left alone.
  RunResult r = run({"--unprivileged", "-o", "no-such-user", "-m", "4711", "src", "plain"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of("plain").st_mode & 07777, 0711u);
}

// The quotation marks of LOCALE around NAME, as the messages show a name.
std::string quoted(std::string const &name, std::string const &locale) {
  if (locale == "C")
    return "'" + name + "'";
  if (locale == "de_DE.UTF-8")
    return "\u201e" + name + "\u201c";
  return "\u2018" + name + "\u2019";
}

struct Language {
  char const *locale;
  bool translated;
};

constexpr Language languages[] = {{"C", false}, {"C.UTF-8", false}, {"de_DE.UTF-8", true}};

// The program and environment that show the messages of L, or an empty program where this
// machine cannot.
RunOptions in_language(Language const &l) {
  RunOptions o;
  o.env = {std::string("LC_ALL=") + l.locale};
  o.program = VANTLE_BUILDTREE_PROGRAM;
  return o;
}

std::string text(Language const &l, std::string const &en, std::string const &de) {
  return l.translated ? de : en;
}

TEST_F(Manifest, a_manifest_that_cannot_be_opened_ends_the_run_before_anything_is_placed) {
  write_file("src", "s");
  make_dir("adir");
  write_file("target", "root's own");
  make_symlink("target", "link");
  struct {
    char const *manifest;
    int errnum;
  } const cases[] = {
      {"missing/m", ENOENT},
      {"adir", EISDIR},
      {"link", ELOOP}, // the caller's own name, but never through a link
  };
  for (Language const &l : languages) {
    if (!have_locale(l.locale) || (l.translated && !VANTLE_CATALOGUES))
      continue;
    for (auto const &c : cases) {
      SCOPED_TRACE(std::string(c.manifest) + " in " + l.locale);
      RunResult r =
          run({std::string("--manifest=") + c.manifest, "-D", "src", "d/e/dst"}, in_language(l));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      std::string const m = quoted(c.manifest, l.locale);
      EXPECT_EQ(r.err, prefix +
                           text(l, "cannot open manifest " + m,
                                "Manifest " + m + " kann nicht ge\u00f6ffnet werden") +
                           ": " + error_text(c.errnum, l.locale) + "\n");
      EXPECT_FALSE(exists("d"));
    }
  }
  EXPECT_EQ(read_file("target"), "root's own");
}

TEST_F(Manifest, a_destination_outside_the_root_fails_its_operand_alone) {
  write_file("a", "a");
  write_file("b", "b");
  make_dir("stage");
  make_dir("stagehand");
  for (Language const &l : languages) {
    if (!have_locale(l.locale) || (l.translated && !VANTLE_CATALOGUES))
      continue;
    SCOPED_TRACE(l.locale);
    ASSERT_EQ(shell("rm -f m stage/a stage/b stagehand/a && mkdir -p stage/sub"), 0);
    std::string const root = path("stage");
    RunResult r =
        run({"--manifest=m", "--manifest-root=" + root, "a", "stagehand/a"}, in_language(l));
    EXPECT_EQ(r.status, 1);
    auto outside = [&](std::string const &name) {
      return prefix +
             text(l,
                  quoted(name, l.locale) + " is outside the manifest root " +
                      quoted(root, l.locale),
                  quoted(name, l.locale) + " liegt au\u00dferhalb der Manifest-Wurzel " +
                      quoted(root, l.locale)) +
             "\n";
    };
    EXPECT_EQ(r.err, outside("stagehand/a"));
    EXPECT_FALSE(exists("stagehand/a"));
    // In a target directory the other operands go on; a name that only looks as if it
    // left the root is inside it.
    r = run({"--manifest=m", "--manifest-root=" + root, "-t", "stage/sub", "a", "b"},
            in_language(l));
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"--manifest=m", "--manifest-root=" + root, "-d", "stage/../stage/x", "stagehand/y"},
            in_language(l));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, outside("stagehand/y"));
    EXPECT_FALSE(exists("stagehand/y"));
    std::vector<std::string> names;
    for (auto const &line : entry_lines(read_file("m")))
      names.push_back(entry_name(line));
    EXPECT_EQ(names, (std::vector<std::string>{"./sub/a", "./sub/b", "./x"}));
  }
}

// The manifest's file system fills up, or its size limit is reached, in the middle of an
// entry: the entries written are whole, the cut one leaves a line the readers skip, and
// each operand whose entry is not in the manifest is reported and fails the run.
TEST_F(Manifest, a_full_disk_at_the_manifest_fails_the_operands_it_cannot_record) {
  constexpr int n = 20;
  make_dir("src");
  make_dir("stage");
  std::vector<std::string> args = {"--manifest=mnt/m", "--manifest-root=" + path("stage"), "-t",
                                   "stage"};
  for (int i = 0; i < n; i++) {
    write_file("src/f" + std::to_string(i), "x");
    args.push_back("src/f" + std::to_string(i));
  }
  struct {
    char const *what;
    bool mount;
    int errnum;
  } const cases[] = {
      {"a size limit", false, EFBIG},
      {"a full tmpfs", true, ENOSPC},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    make_dir("mnt");
    // Room for two or three entries in the manifest's last page; the limit holds for the
    // program's diagnostics too, which take less than the manifest.
    std::string const old = "#mtree\n./old type=file mode=00644 size=1 time=1.000000000\n" +
                            std::string(3840, '#') + "\n";
    if (c.mount) {
      if (!needs::probe_mount().empty())
        continue;
      ASSERT_EQ(shell("mount -t tmpfs -o size=64k tmpfs mnt"), 0);
      write_file("mnt/m", old);
      shell("dd if=/dev/zero of=mnt/fill bs=4k 2>/dev/null");
    } else {
      write_file("mnt/m", old);
      o.file_size_limit = static_cast<long>(old.size()) + 250;
    }
    RunResult r = run(args, o);
    EXPECT_EQ(r.status, 1);
    // Every line of the manifest is whole: its first line, an entry, or '#'s.
    std::string const m = read_file("mnt/m");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), '\n');
    std::set<std::string> recorded;
    for (auto const &line : entry_lines(m)) {
      if (line.find_first_not_of('#') == std::string::npos)
        continue;
      EXPECT_NE(line.find(" time="), std::string::npos) << "a cut entry: " << line;
      recorded.insert(entry_name(line));
    }
    EXPECT_EQ(m.rfind(old, 0), 0u);
    // Each operand is either recorded or reported.
    std::string expected_err;
    for (int i = 0; i < n; i++) {
      std::string const f = "f" + std::to_string(i);
      EXPECT_EQ(read_file("stage/" + f), "x");
      if (recorded.count("./" + f) == 0)
        expected_err += prefix + "cannot record 'stage/" + f +
                        "' in 'mnt/m': " + error_text(c.errnum, "C") + "\n";
    }
    EXPECT_LT(recorded.size(), static_cast<size_t>(n) + 1);
    EXPECT_GT(recorded.size(), 1u);
    EXPECT_EQ(r.err, expected_err);
    if (c.mount) {
      ASSERT_EQ(shell("umount mnt"), 0);
    }
    ASSERT_EQ(shell("rm -rf mnt stage/*"), 0);
  }
}

// The recorded name of the absolute name ABS under the root "/".
std::string lexical_name(std::string const &abs) {
  return "." + abs;
}

// Runs of one build append to one manifest at once, the first of them making it: one first
// line, and every entry of every run whole and present.
TEST_F(Manifest, eight_parallel_runs_of_a_thousand_files_each_lose_and_cut_no_entry) {
  constexpr int runs = 8, files = 1000;
  ASSERT_EQ(shell("mkdir src && cd src && seq -f 'file with a long name to fill entries %04g' 1 " +
                  std::to_string(files) + " | while read -r f; do : > \"$f\"; done"),
            0);
  std::string command;
  for (int i = 0; i < runs; i++)
    command += "mkdir d" + std::to_string(i) + " && { " VANTLE_PROGRAM " --manifest=" + path("m") +
               " -t d" + std::to_string(i) + " src/* & }; ";
  ASSERT_EQ(shell(command + "wait"), 0);
  std::string const m = read_file("m");
  EXPECT_EQ(m.rfind("#mtree\n", 0), 0u);
  std::vector<std::string> const lines = entry_lines(m);
  ASSERT_EQ(lines.size(), static_cast<size_t>(runs * files));
  std::set<std::string> names;
  for (auto const &line : lines) {
    std::map<std::string, std::string> w = entry_words(line);
    EXPECT_TRUE(w["type"] == "file" && w["size"] == "0" && w.count("time") == 1) << line;
    names.insert(entry_name(line));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(runs * files));
  for (int i = 0; i < runs; i++)
    EXPECT_EQ(names.count(lexical_name(
                  path("d" + std::to_string(i) + "/file with a long name to fill entries 0001"))),
              1u);
}

TEST_F(Manifest, an_unprivileged_comparison_looks_at_data_and_permission_bits_and_still_records) {
  write_file("src", "same");
  make_dir("stage");
  std::vector<std::string> const args = {"--unprivileged",
                                         "--manifest=m",
                                         "--manifest-root=stage",
                                         "-C",
                                         "-o",
                                         "root",
                                         "-m",
                                         "4755",
                                         "src",
                                         "stage/a"};
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The comparison is not ignored: the staged file has no special bits to compare.
  EXPECT_EQ(r.err, "");
  struct stat const first = lstat_of("stage/a");
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat const second = lstat_of("stage/a");
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  // Other permission bits are a difference.
  ASSERT_EQ(chmod(path("stage/a").c_str(), 0700), 0);
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(lstat_of("stage/a").st_ino, first.st_ino);
  EXPECT_EQ(lstat_of("stage/a").st_mode & 07777, 0755u);
  std::vector<std::string> const lines = entry_lines(read_file("m"));
  ASSERT_EQ(lines.size(), 3u);
  for (auto const &l : lines)
    EXPECT_NE(l.find("./a type=file mode=04755 uname=root gname=root uid=0 gid=0 size=4 "),
              std::string::npos)
        << l;
}

// The manifest is synced after the run's entries; one the run made has its directory
// synced too, so that its name survives a power cut with the files it lists.
TEST_F(Manifest, a_durable_run_syncs_the_manifest_after_its_entries) {
  NEEDS_TRACING("see the syncs");
  write_file("src", "s");
  make_dir("new");
  ASSERT_EQ(shell("ASAN_OPTIONS=detect_leaks=0 strace -qq -y -e trace=fdatasync,fsync -o "
                  "trace-new " VANTLE_PROGRAM " --sync --manifest=" +
                  path("new/m") + " src dst-new"),
            0);
  ASSERT_EQ(shell("grep -c '^fsync([0-9]*<" + path("new") + ">)' trace-new > count"), 0);
  EXPECT_EQ(read_file("count"), "1\n");
  write_file("m", "#mtree\n");
  ASSERT_EQ(shell("ASAN_OPTIONS=detect_leaks=0 strace -qq -y -e trace=write,fdatasync,fsync -o "
                  "trace " VANTLE_PROGRAM " --sync --manifest=" +
                  path("m") + " src dst"),
            0);
  // The entry's write, then the manifest's sync.
  ASSERT_EQ(shell("grep -E '^(write|fdatasync|fsync)\\([0-9]+<" + path("m") +
                  ">' trace | cut -d'(' -f1 > calls"),
            0);
  EXPECT_EQ(read_file("calls"), "write\nfdatasync\n");
}

// A real project's install rules, staged by nobody, give the archive that a root install
// gives: the same names, types, owners, modes and sizes.
TEST_F(Manifest, a_real_projects_install_staged_by_nobody_archives_as_a_root_install_does) {
  NEEDS_TOOL("bsdtar", "make the archives");
  NEEDS_TOOL("make", "run the install rules");
  NEEDS_NOBODY("stage the install as an ordinary user");
  NEEDS_CHOWN("install as root, for the archive to compare with");
  make_dir("w", 0777);
  for (char const *f :
       {"liblz4.pc", "liblz4.a", "lz4frame_static.h", "lz4.h", "lz4hc.h", "lz4frame.h", "lz4.1"})
    write_file(std::string("w/") + f, std::string("stand-in for ") + f + "\n");
  write_file("w/liblz4.so.1.9.4", std::string(4000, 'l'), 0755);
  write_file("w/lz4", std::string(9000, 'p'), 0755);
  std::string const rules = VANTLE_SOURCE_DIR "/tests/e2e/fixtures/lz4-install.mk";
  auto install = [&](std::string const &tree, std::string const &options) {
    std::string const t = path("w/" + tree);
    return "make -s -j8 -f " + rules + " install prefix=/usr DESTDIR=" + t +
           " INSTALL=\"" VANTLE_PROGRAM " " + options + " --manifest=" + t +
           ".mtree --manifest-root=" + t + "\" && bsdtar -cf " + t + ".tar -C " + t + " @" + t +
           ".mtree && bsdtar -tvf " + t + ".tar > " + t + ".list";
  };
  // A listing without its times: the type and mode, owner, group, size and name, in the
  // order of the names (the rules run in parallel).
  auto timeless = [this](std::string const &name) {
    std::istringstream in(read_file(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string mode, links, owner, group, size, month, day, time;
      words >> mode >> links >> owner >> group >> size >> month >> day >> time;
      std::string rest;
      std::getline(words >> std::ws, rest);
      lines.push_back(rest + " " + mode + " " + owner + " " + group + " " + size + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto const &l : lines)
      out += l;
    return out;
  };
  ASSERT_EQ(shell("cd w && " + as_nobody(install("stage", "--unprivileged")) + " > out 2>&1"), 0)
      << read_file("w/out");
  ASSERT_EQ(shell("cd w && { " + install("root", "") + "; } > out 2>&1"), 0) << read_file("w/out");
  std::string const staged = timeless("w/stage.list"), root = timeless("w/root.list");
  EXPECT_EQ(staged, root);
  EXPECT_NE(root.find("./usr/bin/lz4 -rwxr-xr-x root root 9000\n"), std::string::npos) << root;
  EXPECT_NE(root.find("./usr/include/lz4.h"), std::string::npos) << root;
  // The staged files are nobody's.
  EXPECT_EQ(lstat_of("w/stage/usr/bin/lz4").st_uid, needs::nobody_id);
}

// Root appends to the manifest it is given in a directory nobody can write: nobody may have
// put a link to another file, a second name of root's own file or a FIFO there first.
// None of them is written to, and nothing is placed.
TEST_F(Manifest, root_appends_to_no_file_that_another_user_put_at_the_manifest_name) {
  NEEDS_OTHER_USER("prepare the manifest's name as nobody");
  write_file("src", "s");
  make_dir("w", 01777);
  write_file("secret", "root's own\n", 0600);
  struct {
    char const *what;
    std::string prepare; // run as nobody, or as root where it stands for what nobody could do
    bool by_nobody;
    std::string err;
  } const cases[] = {
      {"a symbolic link", "ln -s ../secret w/m", true,
       "cannot open manifest 'w/m': " + error_text(ELOOP, "C")},
      {"a FIFO with a reader", "mkfifo w/m", true,
       "manifest 'w/m' is not a regular file with one name"},
      // Where hard links to other users' files are not protected, nobody can make this.
      {"a second name of root's file", "ln secret w/m", false,
       "manifest 'w/m' is not a regular file with one name"},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(shell("rm -f w/m"), 0);
    ASSERT_EQ(shell(c.by_nobody ? as_nobody(c.prepare) : c.prepare), 0);
    // A reader holds the FIFO open, so that an open for writing would not fail by itself.
    int reader = -1;
    if (c.prepare.rfind("mkfifo", 0) == 0) {
      ASSERT_GE(reader = open(path("w/m").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
    }
    RunResult r = run({"--manifest=w/m", "-m", "644", "src", "dst"});
    if (reader >= 0)
      close(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + c.err + "\n");
    EXPECT_FALSE(exists("dst"));
    EXPECT_EQ(read_file("secret"), "root's own\n");
  }
}

} // namespace
