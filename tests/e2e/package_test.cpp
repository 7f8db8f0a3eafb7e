// What the package ships besides the program: the German catalogue as the program uses it,
// the manual page and the info manual in step with --help, and the bash completion.
#include "harness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <set>

#include "version-config.h"

namespace {

std::string const source_dir = VANTLE_SOURCE_DIR;

bool exists_outside(std::string const &name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// Skips the current test unless the C library has LOCALE.
#define NEEDS_LOCALE(locale)                                                                       \
  do {                                                                                             \
    if (!locale_installed(locale))                                                                 \
      GTEST_SKIP() << "needs the locale " << (locale) << " (generate it with localedef)";          \
  } while (0)

bool locale_installed(char const *name) {
  std::string const saved = setlocale(LC_ALL, nullptr);
  bool const ok = setlocale(LC_ALL, name) != nullptr;
  setlocale(LC_ALL, saved.c_str());
  return ok;
}

// The C library's own text for ERRNUM in LOCALE, which the program appends to its message.
std::string system_text(char const *locale, int errnum) {
  std::string const saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, locale);
  std::string const text = strerror(errnum);
  setlocale(LC_ALL, saved.c_str());
  return text;
}

std::vector<std::string> lines_of(std::string const &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t const end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Characters, not bytes, of a UTF-8 line.
size_t width(std::string const &line) {
  return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

using Translation = E2E;

// A line of the help that starts an option: "  -X", "  -X, --name" or "      --name",
// what follows the names up to the blanks (such as "=MODE"), and the description.
struct option_line {
  std::string names;
  size_t option_width; // characters of the option column after the names
  size_t text_column;  // character column where the description starts
};

std::optional<option_line> parse_option_line(std::string const &l) {
  size_t end;
  if (l.rfind("  -", 0) == 0 && l.size() > 3 && std::isalpha(static_cast<unsigned char>(l[3]))) {
    end = 4;
    if (l.compare(end, 4, ", --") == 0)
      end = l.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", end + 4);
  } else if (l.rfind("      --", 0) == 0) {
    end = l.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", 8);
  } else {
    return std::nullopt;
  }
  size_t const blanks = l.find(' ', end);
  size_t const text = l.find_first_not_of(' ', blanks);
  if (end == std::string::npos || blanks == std::string::npos || text == std::string::npos)
    return std::nullopt;
  return option_line{l.substr(0, end), width(l.substr(end, blanks - end)),
                     width(l.substr(0, text))};
}

RunOptions const german = {.env = {"LC_ALL=de_DE.UTF-8"}, .program = VANTLE_BUILDTREE_PROGRAM};

#define NEEDS_GERMAN()                                                                             \
  do {                                                                                             \
    if (!VANTLE_CATALOGUES)                                                                        \
      GTEST_SKIP() << "needs the message catalogues, which need msgfmt (Debian package gettext)";  \
    NEEDS_LOCALE("de_DE.UTF-8");                                                                   \
  } while (0)

TEST_F(Translation, diagnostics_and_quotation_marks_are_german) {
  NEEDS_GERMAN();
  std::string const enoent = system_text("de_DE.UTF-8", ENOENT);
  RunResult r = run({"missing", "x"}, german);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "stat für „missing“ nicht möglich: " + enoent + "\n");

  // A usage failure: the message and the pointer to the help, both translated.
  r = run({}, german);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            prefix + "fehlender Dateioperand\n„vantle --help“ liefert weitere Informationen.\n");

  // The progress line of the copy engine keeps its untranslated arrow.
  write_file("a", "A");
  r = run({"-v", "-b", "a", "b"}, german);
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"-v", "-b", "a", "b"}, german);
  EXPECT_EQ(r.out, "„a“ -> „b“ (Sicherung: „b~“)\n");
}

TEST_F(Translation, help_is_german_with_its_columns_kept) {
  NEEDS_GERMAN();
  RunResult de = run({"--help"}, german);
  RunResult en = run({"--help"}, {.program = VANTLE_BUILDTREE_PROGRAM});
  ASSERT_EQ(de.status, 0);
  ASSERT_EQ(en.status, 0);
  std::vector<std::string> const de_lines = lines_of(de.out);
  ASSERT_FALSE(de_lines.empty());
  EXPECT_EQ(de_lines[0], "Aufruf: vantle [OPTION]... [-T] QUELLE ZIEL");
  EXPECT_NE(
      de.out.find("\nMelden Sie Übersetzungsfehler für vantle an <" TRANSLATION_ADDRESS ">\n"),
      std::string::npos)
      << de.out;
  EXPECT_NE(de.out.find("\nVollständige Dokumentation: info tolvane 'vantle invocation'\n"),
            std::string::npos)
      << de.out;

  // Every option line of the English help has a German line for the same option whose
  // description starts in the same column, unless the option itself got longer there.
  std::map<std::string, std::pair<option_line, std::string>> de_options;
  for (auto const &l : de_lines)
    if (auto const o = parse_option_line(l))
      de_options[o->names] = {*o, l};
  int options = 0;
  for (auto const &l : lines_of(en.out)) {
    auto const en_option = parse_option_line(l);
    if (!en_option)
      continue;
    ++options;
    auto const it = de_options.find(en_option->names);
    ASSERT_NE(it, de_options.end()) << "no German line for: " << l;
    auto const &[de_option, de_line] = it->second;
    if (de_option.option_width == en_option->option_width) {
      EXPECT_EQ(de_option.text_column, en_option->text_column) << l << "\n" << de_line;
    }
    EXPECT_NE(de_line, l) << "untranslated: " << l;
  }
  EXPECT_EQ(options, 24);
  // Configured addresses aside, the lines fit a terminal of 80 columns.
  for (auto const &l : de_lines) {
    if (l.find("://") == std::string::npos) {
      EXPECT_LE(width(l), 80u) << l;
    }
  }
}

TEST_F(Translation, version_text_names_the_licence_in_german) {
  NEEDS_GERMAN();
  RunResult r = run({"--version"}, german);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> const lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[2], "Lizenz: MIT <https://spdx.org/licenses/MIT.html>.");
  // The whole line in German, the author's words too.
  EXPECT_EQ(lines[6], "Geschrieben von den Entwicklern von vantle.");
}

TEST_F(Translation, locale_without_a_catalogue_falls_back_to_the_untranslated_texts) {
  NEEDS_LOCALE("en_US.UTF-8");
  std::string const enoent = system_text("en_US.UTF-8", ENOENT);
  RunOptions const english = {.env = {"LC_ALL=en_US.UTF-8"}, .program = VANTLE_BUILDTREE_PROGRAM};
  RunResult r = run({"missing", "x"}, english);
  EXPECT_EQ(r.status, 1);
  // The quoting module's own marks for a UTF-8 locale.
  EXPECT_EQ(r.err, prefix + "cannot stat \u2018missing\u2019: " + enoent + "\n");
  r = run({"--help"}, english);
  EXPECT_EQ(lines_of(r.out)[0], "Usage: vantle [OPTION]... [-T] SOURCE DEST");
}

// The option names of the help, of a manual or of the completion script.
// The option names in TEXT: "-X" or "--name" at its start or after a blank, comma or "[".
std::set<std::string> option_names(std::string_view text) {
  std::set<std::string> names;
  auto const lower = [](char c) { return ('a' <= c && c <= 'z') || c == '-'; };
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && !std::strchr(" ,[\n", text[i - 1])))
      continue;
    size_t end = i + 1;
    if (text[end] == '-' && end + 1 < text.size() && 'a' <= text[end + 1] && text[end + 1] <= 'z')
      while (end < text.size() && lower(text[end]))
        ++end;
    else if (std::isalpha(static_cast<unsigned char>(text[end])))
      ++end;
    else
      continue;
    names.insert(std::string(text.substr(i, end - i)));
    i = end - 1;
  }
  return names;
}

class Shipped : public E2E {
protected:
  // The option names that --help lists.
  std::set<std::string> help_options() {
    RunResult r = run({"--help"});
    std::string listed;
    for (auto const &l : lines_of(r.out))
      if (l.rfind("  -", 0) == 0 || l.rfind("      --", 0) == 0)
        listed += l.substr(0, l.find("  ", 6)) + "\n"; // the option column alone
    return option_names(listed);
  }
};

using Documentation = Shipped;

// The completion script as bash runs it with the bash-completion helpers, over lines typed
// in the scratch directory (tests/complete-line).
class Completion : public Shipped {
protected:
  static constexpr char helpers[] = "/usr/share/bash-completion/bash_completion";

  void SetUp() override {
    Shipped::SetUp();
    if (shell("command -v bash >/dev/null") != 0)
      GTEST_SKIP() << "needs bash";
    if (access(helpers, R_OK) != 0)
      GTEST_SKIP() << "needs " << helpers << " (Debian package bash-completion)";
  }

  // The replies to LINE, the cursor at its end, in their order; BREAKS replaces bash's
  // word-breaking characters. PATH is the environment's, or PATH_DIRS.
  std::vector<std::string> complete(std::string const &line, char const *breaks = nullptr,
                                    std::string const &path_dirs = "") {
    std::string command = "PATH=" + (path_dirs.empty() ? std::string("/usr/bin:/bin") : path_dirs) +
                          " /bin/bash --norc --noprofile " VANTLE_SOURCE_DIR
                          "/tests/complete-line " +
                          helpers + " " VANTLE_SOURCE_DIR "/completion/vantle " + quoted(line);
    if (breaks != nullptr)
      command += " " + quoted(breaks);
    EXPECT_EQ(shell(command + " >replies 2>errors"), 0) << line << ": " << read_file("errors");
    EXPECT_EQ(read_file("errors"), "") << line;
    std::vector<std::string> replies;
    std::string const all = read_file("replies");
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
      replies.push_back(all.substr(at, end - at));
    return replies;
  }

  // TEXT as one word of the shell.
  static std::string quoted(std::string const &text) {
    std::string q = "'";
    for (char c : text)
      q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
};

using Replies = std::vector<std::string>;

// The section of TEXT from the line FROM up to the next line starting with UNTIL.
std::string section(std::string const &text, std::string const &from, std::string const &until) {
  size_t const start = text.find(from);
  if (start == std::string::npos)
    return "";
  size_t const end = text.find("\n" + until, start + from.size());
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A tag line of the manual page as it reads: "\-" is "-", a font change is a blank.
std::string plain_tag(std::string_view tag) {
  std::string plain;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (tag.substr(i, 2) == "\\-") {
      plain += '-';
      ++i;
    } else if (tag.substr(i, 2) == "\\f" && i + 2 < tag.size()) {
      plain += ' ';
      i += 2;
    } else {
      plain += tag[i];
    }
  }
  return plain;
}

TEST_F(Documentation, manual_page_and_info_manual_list_the_options_of_the_help) {
  std::set<std::string> const help = help_options();
  ASSERT_EQ(help.size(), 36u);

  // The manual page: the bold names in the tags of the OPTIONS section.
  std::string page = section(slurp(VANTLE_MANUAL), ".SH OPTIONS", ".SH");
  ASSERT_FALSE(page.empty());
  std::string tags;
  std::vector<std::string> const page_lines = lines_of(page);
  for (size_t i = 0; i + 1 < page_lines.size(); ++i)
    if (page_lines[i] == ".TP") {
      tags += plain_tag(page_lines[i + 1]);
      tags += '\n';
    }
  EXPECT_EQ(option_names(tags), help) << VANTLE_MANUAL;

  // The info manual: the items of the option table of the node "vantle invocation".
  std::string const texi = slurp(source_dir + "/doc/tolvane.texi");
  std::string const node = section(texi, "@node vantle invocation", "@node");
  std::string const table = section(node, "@table @samp", "@end table");
  ASSERT_FALSE(table.empty());
  std::string items;
  for (auto const &l : lines_of(table))
    if (l.rfind("@item ", 0) == 0 || l.rfind("@itemx ", 0) == 0)
      items += l.substr(l.find(' ')) + "\n";
  EXPECT_EQ(option_names(items), help) << "doc/tolvane.texi";
}

TEST_F(Documentation, version_text_names_the_licence_of_the_licence_file) {
  std::string const licence = slurp(source_dir + "/LICENSE");
  std::string const tag = "SPDX-License-Identifier: ";
  size_t const at = licence.find(tag);
  ASSERT_NE(at, std::string::npos);
  std::string const id = licence.substr(at + tag.size(), licence.find('\n', at) - at - tag.size());
  RunResult r = run({"--version"});
  std::vector<std::string> const lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[2], "License: " + id + " <https://spdx.org/licenses/" + id + ".html>.");
}

TEST_F(Documentation, manuals_and_template_carry_the_version_of_the_program) {
  RunResult r = run({"--version"});
  std::string const first = r.out.substr(0, r.out.find('\n'));
  std::string const version = first.substr(first.rfind(' ') + 1);
  ASSERT_FALSE(version.empty()) << r.out;
  std::string th;
  for (auto const &l : lines_of(slurp(VANTLE_MANUAL)))
    if (l.starts_with(".TH "))
      th = l;
  EXPECT_NE(th.find("\"tolvane " + version + "\""), std::string::npos) << th;
  // The info manual made by this build where makeinfo is installed, and the prebuilt one
  // that is installed where it is not.
  for (std::string const &info :
       {std::string(VANTLE_BINARY_DIR "/doc/tolvane.info"), source_dir + "/doc/tolvane.info"}) {
    if (!exists_outside(info))
      continue;
    EXPECT_NE(slurp(info).find("This manual is for tolvane, version " + version + ","),
              std::string::npos)
        << info;
  }
  EXPECT_NE(slurp(source_dir + "/po/tolvane.pot")
                .find("\"Project-Id-Version: tolvane " + version + "\\n\""),
            std::string::npos);
  // The changes NEWS lists first are those of this version.
  std::string top;
  for (auto const &l : lines_of(slurp(source_dir + "/NEWS")))
    if (top.empty() && l.starts_with("* "))
      top = l;
  EXPECT_TRUE(top.starts_with("* Version " + version + " (")) << top;
}

TEST_F(Documentation, manual_page_passes_the_formatters_checks) {
  if (shell("command -v mandoc >/dev/null") != 0)
    GTEST_SKIP() << "needs mandoc (Debian package mandoc)";
  EXPECT_EQ(shell("mandoc -T lint -W warning '" VANTLE_MANUAL "' >lint 2>&1"), 0)
      << read_file("lint");
}

TEST_F(Completion, backup_control_keywords_after_the_option) {
  // Where "=" breaks words, as by default, the reply replaces the text after "=".
  struct {
    char const *line;
    Replies replies;
  } const cases[] = {
      {"vantle --backup=n", {"none", "numbered", "nil", "never"}},
      {"vantle --backup=", {"none", "off", "numbered", "t", "existing", "nil", "simple", "never"}},
      {"vantle -m 644 --backup=ex", {"existing"}},
      // A separate word after --backup is an operand: its argument is optional.
      {"vantle --backup n", {"notes"}},
  };
  write_file("notes", "");
  for (auto const &c : cases)
    EXPECT_EQ(complete(c.line), c.replies) << c.line;
  // Where it does not, the reply is the whole word.
  EXPECT_EQ(complete("vantle --backup=s", " \t\n\"'><;|&(:"), Replies{"--backup=simple"});
}

TEST_F(Completion, offers_the_options_of_the_help) {
  EXPECT_EQ(complete("vantle --no"), Replies{"--no-target-directory"});
  std::set<std::string> offered;
  for (auto const &r : complete("vantle -"))
    offered.insert(r.substr(0, r.find('=')));
  EXPECT_EQ(offered, help_options());
}

// Names with blanks, quotes and newlines come whole, however the word is quoted; each
// option's argument is completed by its kind.
TEST_F(Completion, names_and_arguments_by_their_kind) {
  for (char const *name : {"file with space", "it's", "say \"hi\"", "new\nline", "plain.c", "dfile",
                           "x1", "$(touch pwned)"})
    write_file(name, "");
  make_dir("dir one");
  make_dir("sub");
  struct {
    char const *line;
    Replies replies;
  } const cases[] = {
      {"vantle -m 644 file\\ w", {"file with space"}},
      {"vantle \"file w", {"file with space"}},
      {"vantle 'file w", {"file with space"}},
      {"vantle it\\'", {"it's"}},
      {"vantle \"say", {"say \"hi\""}},
      {"vantle new", {"new\nline"}},
      {"vantle pl", {"plain.c"}},
      // The argument of -t is a directory; that of -S, -m and --context nothing.
      {"vantle -t d", {"dir one"}},
      {"vantle --target-directory=d", {"dir one"}},
      {"vantle --target-directory \"d", {"dir one"}},
      {"vantle -S x", {}},
      {"vantle --suffix=x", {}},
      {"vantle -m p", {}},
      {"vantle --context=p", {}},
      // A word is matched as text: nothing in it runs.
      {"vantle \"$(touch pwned)", {"$(touch pwned)"}},
  };
  for (auto const &c : cases)
    EXPECT_EQ(complete(c.line), c.replies) << c.line;
  EXPECT_FALSE(exists("pwned"));
}

TEST_F(Completion, owners_and_groups_are_users_and_groups) {
  // Root may give a file to anyone; anyone else only to themselves, as the helpers offer.
  // The shell runs as the kernel has it, whatever a preloaded library tells the test.
  struct passwd const *me = getpwuid(needs::kernel_euid());
  struct group const *my_group = getgrgid(needs::kernel_egid());
  if (me == nullptr || my_group == nullptr)
    GTEST_SKIP() << "the process's user or group has no name";
  std::string const user = me->pw_name, group = my_group->gr_name;
  write_file(user.substr(0, 2) + "-file", "");
  for (std::string const &line :
       {"vantle -o " + user.substr(0, 2), "vantle --owner=" + user.substr(0, 2),
        "vantle --owner " + user.substr(0, 2)}) {
    Replies const r = complete(line);
    EXPECT_NE(std::find(r.begin(), r.end(), user), r.end()) << line;
    EXPECT_EQ(std::find(r.begin(), r.end(), user.substr(0, 2) + "-file"), r.end()) << line;
  }
  for (std::string const &line :
       {"vantle -g " + group.substr(0, 2), "vantle --group=" + group.substr(0, 2)}) {
    Replies const r = complete(line);
    EXPECT_NE(std::find(r.begin(), r.end(), group), r.end()) << line;
    EXPECT_EQ(std::find(r.begin(), r.end(), user.substr(0, 2) + "-file"), r.end()) << line;
  }
}

TEST_F(Completion, strip_programs_are_commands_each_named_once) {
  // The same command in two directories of PATH is one reply.
  for (char const *d : {"a", "b"}) {
    make_dir(d);
    write_file(std::string(d) + "/zzstrip", "#!/bin/sh\n", 0755);
  }
  std::string const path_dirs = path("a") + ":" + path("b") + ":/usr/bin:/bin";
  for (char const *line : {"vantle --strip-program=zzst", "vantle --strip-program zzst"})
    EXPECT_EQ(complete(line, nullptr, path_dirs), Replies{"zzstrip"}) << line;
  // A word with a slash names a program by its path.
  EXPECT_EQ(complete("vantle --strip-program=a/zz", nullptr, path_dirs), Replies{"a/zzstrip"});
}

} // namespace
