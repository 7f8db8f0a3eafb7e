#include "manifest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "diagnostics.h"
#include "test-support.h"
#include "wrap.h"

namespace {

// The bytes each write of the manifest's descriptor may take, one element per write; -1
// fails it with ENOSPC. Empty: writes go through. After the first short write, OTHER is
// appended by another descriptor, as a run appending at that moment would.
struct {
  int fd = -1;
  std::vector<long> takes;
  std::string other;
  int other_fd = -1;
} g_disk;

// Makes the next look at a file through its descriptor find it empty, as a look made
// before another run's first write would have.
bool g_empty_look = false;

} // namespace

VANTLE_WRAP(int, fstat, (int fd, struct stat *st)) {
  int const r = __real_fstat(fd, st);
  if (r == 0 && g_empty_look) {
    st->st_size = 0;
    g_empty_look = false;
  }
  return r;
}

// Makes the next look at a symbolic link by name find its target one byte long, as a look
// made before the link was made anew with a longer target would have.
bool g_short_link = false;

VANTLE_WRAP(int, fstatat, (int dir, char const *name, struct stat *st, int flags)) {
  int const r = __real_fstatat(dir, name, st, flags);
  if (r == 0 && g_short_link && S_ISLNK(st->st_mode)) {
    st->st_size = 1;
    g_short_link = false;
  }
  return r;
}

VANTLE_WRAP(ssize_t, write, (int fd, void const *buf, size_t count)) {
  if (fd != g_disk.fd || g_disk.takes.empty())
    return __real_write(fd, buf, count);
  long const take = g_disk.takes.front();
  g_disk.takes.erase(g_disk.takes.begin());
  if (take < 0) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t const n = __real_write(fd, buf, std::min<size_t>(count, take));
  if (static_cast<size_t>(n) < count && !g_disk.other.empty()) {
    EXPECT_EQ(__real_write(g_disk.other_fd, g_disk.other.data(), g_disk.other.size()),
              static_cast<ssize_t>(g_disk.other.size()));
    g_disk.other.clear();
  }
  return n;
}

namespace {

std::string text(text_buffer const &b) {
  return std::string(b.data() ? b.data() : "", b.size());
}

std::string encoded(std::string const &name) {
  text_buffer out;
  encode_name(name.data(), name.size(), &out);
  return text(out);
}

TEST(Manifest, names_are_encoded_as_the_readers_of_the_format_decode_them) {
  struct {
    std::string name, expected;
  } const cases[] = {
      {"plain-name_1.2", "plain-name_1.2"},
      {"odd name", "odd\\040name"},
      {"line\nbreak", "line\\012break"},
      {"tab\there", "tab\\011here"},
      {"#hash", "\\043hash"},
      {"back\\slash", "back\\134slash"},
      {"a=b", "a\\075b"},
      {"-leading-dash", "-leading-dash"},
      {"caf\xc3\xa9", "caf\\303\\251"}, // UTF-8
      {"latin\xe9", "latin\\351"},      // not UTF-8
      {std::string("nul\0byte", 8), "nul\\000byte"},
      {"del\x7f", "del\\177"},
      {"~!\"$%&'()*+,:;<>?@[]^_`{|}", "~!\"$%&'()*+,:;<>?@[]^_`{|}"},
  };
  for (auto const &c : cases)
    EXPECT_EQ(encoded(c.name), c.expected) << c.name;
}

TEST(Manifest, names_are_made_absolute_and_normalised_without_looking_at_the_disk) {
  struct {
    char const *cwd, *name, *expected;
  } const cases[] = {
      {"/work", "a/b", "/work/a/b"},
      {"/work", "/abs//x/./y/", "/abs/x/y"},
      {"/work/sub", "../a", "/work/a"},
      {"/work", "../../../x", "/x"},
      {"/", ".", "/"},
      {"/work", "a/..", "/work"},
      {"/work", "", "/work"},
      {"/", "/..", "/"},
      {"/w", "a/../../b/./c//", "/b/c"},
  };
  for (auto const &c : cases) {
    text_buffer out;
    lexical_absolute(c.cwd, c.name, &out);
    EXPECT_EQ(text(out), c.expected) << c.cwd << " + " << c.name;
  }
}

TEST(Manifest, names_are_recorded_relative_to_the_root_or_refused_outside_it) {
  struct {
    char const *root, *abs;
    bool inside;
    char const *rel;
  } const cases[] = {
      {"/", "/usr/bin/tool", true, "./usr/bin/tool"},
      {"/", "/", true, "."},
      {"/stage", "/stage/usr/bin", true, "./usr/bin"},
      {"/stage", "/stage", true, "."},
      {"/stage", "/stagehand/x", false, ""},
      {"/stage", "/stag", false, ""},
      {"/stage", "/other/x", false, ""},
      {"/stage/a", "/stage", false, ""},
  };
  for (auto const &c : cases) {
    text_buffer rel;
    EXPECT_EQ(name_under_root(c.root, c.abs, &rel), c.inside) << c.root << " " << c.abs;
    if (c.inside) {
      EXPECT_EQ(text(rel), c.rel);
    }
  }
}

TEST(Manifest, an_entry_carries_type_mode_owners_size_and_time_in_the_readers_order) {
  entry_facts file;
  file.mode = S_IFREG | 04755;
  file.owner = {"root", true, 0};
  file.group = {"root", true, 0};
  file.size = 8152;
  file.time = {1700000000, 123456789};
  entry_facts dir;
  dir.mode = S_IFDIR | 01777;
  dir.owner = {nullptr, true, 1234};
  dir.group = {"ghost group", false, 0};
  dir.time = {5, 7};
  entry_facts link;
  link.mode = S_IFLNK | 0777;
  link.owner = {"daemon", true, 1};
  link.group = {"adm", true, 4};
  link.link = "../target name";
  link.link_len = strlen(link.link);
  link.time = {1, 0};
  struct {
    char const *rel;
    entry_facts const *facts;
    char const *expected;
  } const cases[] = {
      {"./usr/bin/tool", &file,
       "./usr/bin/tool type=file mode=04755 uname=root gname=root uid=0 gid=0 size=8152 "
       "time=1700000000.123456789\n"},
      {"./tmp dir", &dir,
       "./tmp\\040dir type=dir mode=01777 gname=ghost\\040group uid=1234 "
       "time=5.000000007\n"},
      {"./l", &link,
       "./l type=link mode=00777 uname=daemon gname=adm uid=1 gid=4 "
       "link=../target\\040name time=1.000000000\n"},
  };
  for (auto const &c : cases) {
    text_buffer out;
    format_entry(c.rel, strlen(c.rel), *c.facts, &out);
    EXPECT_EQ(text(out), c.expected);
  }
}

// A scratch directory with a manifest in it.
class ManifestFile : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    set_program_name("vantle");
    ASSERT_TRUE(make_scratch("manifest-test."));
    name_ = dir + "/m.mtree";
  }
  void TearDown() override {
    g_disk = {};
    ScratchDirTest::TearDown();
  }
  std::string content() { return test_support::text_of(name_); }

  // Adds an entry for each of NAMES, a file of the scratch directory.
  void add_files(struct manifest *m, std::vector<std::string> const &names) {
    for (auto const &n : names) {
      struct stat st {};
      st.st_mode = S_IFREG | 0644;
      st.st_size = 3;
      EXPECT_TRUE(manifest_add(m, (dir + "/" + n).c_str(), st, entry_kind::FILE));
    }
  }

  std::string name_;
};

TEST_F(ManifestFile, a_new_manifest_starts_with_its_first_line_and_an_old_one_is_appended_to) {
  for (int round = 0; round < 2; round++) {
    struct manifest m;
    ASSERT_EQ(manifest_open(&m, name_.c_str(), 022), manifest_opening::OPEN);
    m.root.append(dir.c_str());
    add_files(&m, {"f" + std::to_string(round)});
    ASSERT_TRUE(manifest_finish(&m));
  }
  std::string const c = content();
  EXPECT_EQ(c.rfind("#mtree\n./f0 type=file mode=00644 ", 0), 0u) << c;
  EXPECT_NE(c.find("\n./f1 type=file "), std::string::npos) << c;
  EXPECT_EQ(c.find("#mtree", 1), std::string::npos) << c;
  struct stat st;
  ASSERT_EQ(stat(name_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Runs that find the caller's empty manifest at once each give it the first line at its
// start before their entries: the line is there once, and first.
TEST_F(ManifestFile, an_empty_manifest_found_by_two_runs_at_once_gets_one_first_line) {
  int const fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  struct manifest a, b;
  ASSERT_EQ(manifest_open(&a, name_.c_str(), 022), manifest_opening::OPEN);
  a.root.append(dir.c_str());
  add_files(&a, {"a"});
  ASSERT_TRUE(manifest_flush(&a));
  // The second run looked at the file before the first wrote to it.
  g_empty_look = true;
  ASSERT_EQ(manifest_open(&b, name_.c_str(), 022), manifest_opening::OPEN);
  EXPECT_FALSE(g_empty_look);
  b.root.append(dir.c_str());
  add_files(&b, {"b"});
  ASSERT_TRUE(manifest_finish(&b));
  add_files(&a, {"c"});
  ASSERT_TRUE(manifest_finish(&a));
  EXPECT_EQ(content().substr(0, 7), "#mtree\n");
  std::vector<std::string> lines;
  std::string const c = content();
  for (size_t at = 0; at < c.size(); at = c.find('\n', at) + 1) {
    std::string const line = c.substr(at, c.find('\n', at) - at);
    lines.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"#mtree", "./a", "./b", "./c"})) << c;
}

TEST_F(ManifestFile, a_link_at_the_manifest_name_is_not_followed) {
  std::string const target = dir + "/target";
  ASSERT_EQ(symlink(target.c_str(), name_.c_str()), 0);
  struct manifest m;
  errno = 0;
  EXPECT_EQ(manifest_open(&m, name_.c_str(), 022), manifest_opening::FAILED);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(ManifestFile, a_destination_outside_the_root_is_refused) {
  struct manifest m;
  ASSERT_EQ(manifest_open(&m, name_.c_str(), 022), manifest_opening::OPEN);
  m.root.append((dir + "/stage").c_str());
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  EXPECT_FALSE(manifest_covers(&m, (dir + "/stagehand/x").c_str()));
  EXPECT_FALSE(manifest_add(&m, (dir + "/x").c_str(), st, entry_kind::FILE));
  EXPECT_TRUE(manifest_add(&m, (dir + "/x").c_str(), st, entry_kind::ANCESTOR));
  EXPECT_TRUE(manifest_covers(&m, (dir + "/stage/../stage/y").c_str()));
  ASSERT_TRUE(manifest_finish(&m));
  EXPECT_EQ(content(), "#mtree\n");
}

// A full file: whatever part of an entry the file took becomes a line the readers skip,
// an entry appended by another run just after it stays whole, and each entry not written
// is reported as failed.
TEST_F(ManifestFile, a_link_made_anew_with_a_longer_target_is_recorded_whole) {
  struct manifest m;
  ASSERT_EQ(manifest_open(&m, name_.c_str(), 022), manifest_opening::OPEN);
  m.root.append(dir.c_str());
  ASSERT_EQ(symlink("a-longer-target", (dir + "/l").c_str()), 0);
  int const d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  g_short_link = true;
  EXPECT_TRUE(manifest_add_named(&m, d, "l", (dir + "/l").c_str(), entry_kind::FILE));
  g_short_link = false;
  close(d);
  EXPECT_TRUE(manifest_finish(&m));
  EXPECT_NE(content().find(" link=a-longer-target "), std::string::npos) << content();
}

TEST_F(ManifestFile, entries_lost_while_the_run_goes_on_fail_the_run) {
  struct manifest m;
  ASSERT_EQ(manifest_open(&m, name_.c_str(), 022), manifest_opening::OPEN);
  m.root.append(dir.c_str());
  // More entries than are held at most, so that they are written out during the run; the
  // disk is full for that one write only.
  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++)
    names.push_back("f" + std::to_string(i));
  g_disk.fd = m.fd.get();
  g_disk.takes = {-1};
  std::string const err = test_support::capture_stderr([&] { add_files(&m, names); });
  bool const written_during_the_run = g_disk.takes.empty();
  EXPECT_TRUE(written_during_the_run);
  EXPECT_NE(err.find("cannot record"), std::string::npos) << err.substr(0, 200);
  EXPECT_FALSE(manifest_finish(&m));
}

TEST_F(ManifestFile, a_full_disk_leaves_no_cut_entry_and_fails_the_entries_not_written) {
  struct {
    char const *what;
    bool nothing_taken; // the first write fails outright
    size_t whole;       // entries the first write takes whole
    size_t part;        // bytes of the next entry it takes
  } const cases[] = {
      {"cut in the first entry", false, 0, 10},
      {"one whole entry, then a cut", false, 1, 5},
      {"two whole entries and no more", false, 2, 0},
      {"a cut of one byte", false, 1, 1},
      {"nothing taken", true, 0, 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(unlink(name_.c_str()) == 0 || errno == ENOENT);
    struct manifest m;
    ASSERT_EQ(manifest_open(&m, name_.c_str(), 022), manifest_opening::OPEN);
    m.root.append(dir.c_str());
    add_files(&m, {"a", "b", "c", "d"});
    size_t const entry = m.entries[0].end; // all four are as long
    g_disk.fd = m.fd.get();
    g_disk.takes = {c.nothing_taken ? -1 : static_cast<long>(c.whole * entry + c.part), -1};
    g_disk.other = "./other type=file mode=00644 size=1 time=1.000000000\n";
    g_disk.other_fd = open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(g_disk.other_fd, 0);
    bool const ok = manifest_finish(&m);
    close(g_disk.other_fd);
    bool const other_written = g_disk.other.empty();
    g_disk = {};
    EXPECT_FALSE(ok);

    // Every line is the first line, a whole entry, or a line of '#'s.
    std::string const text = content();
    size_t entries = 0, others = 0, blanks = 0;
    for (size_t start = 0; start < text.size();) {
      size_t const end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "the file ends in a cut line: " << text;
      std::string const line = text.substr(start, end - start);
      start = end + 1;
      if (line.rfind("./other ", 0) == 0) {
        others++;
      } else if (line.rfind("./", 0) == 0) {
        EXPECT_EQ(line.size() + 1, entry) << line;
        entries++;
      } else if (line != "#mtree") {
        EXPECT_EQ(line.find_first_not_of('#'), std::string::npos) << "a cut entry: " << line;
        blanks++;
      }
    }
    EXPECT_EQ(entries, c.whole) << text;
    EXPECT_EQ(blanks, c.part != 0 ? 1u : 0u) << text;
    EXPECT_EQ(others, other_written ? 1u : 0u) << text;
  }
}

} // namespace
