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
#include "mkdir-p.h"
#include "needs.h"
#include "quotearg.h"
#include "test-support.h"
#include "wrap.h"

namespace {

using test_support::capture_stderr;
using test_support::in_child;
using test_support::nobody_id;
using test_support::same_file;

// All bits set is the value chown takes for "leave this ID alone", so these defaults ask for no
// change of owner or group.
constexpr uid_t keep_uid = static_cast<uid_t>(-1);
constexpr gid_t keep_gid = static_cast<gid_t>(-1);

// What mkdirat does besides its work, set by a test for the name it names: fail with an
// error instead, or give what it made to nobody, as if nobody had made it in its place.
struct MkdiratFault {
  char const *name = nullptr;
  int refuse_errno = 0;
  bool give_to_nobody = false;
} mkdirat_fault;

} // namespace

VANTLE_WRAP(int, mkdirat, (int dir, char const *name, mode_t mode)) {
  bool const named = mkdirat_fault.name != nullptr && strcmp(mkdirat_fault.name, name) == 0;
  if (named && mkdirat_fault.refuse_errno != 0) {
    errno = mkdirat_fault.refuse_errno;
    return -1;
  }
  int const r = __real_mkdirat(dir, name, mode);
  if (r == 0 && named && mkdirat_fault.give_to_nobody &&
      fchownat(dir, name, nobody_id, nobody_id, AT_SYMLINK_NOFOLLOW) != 0)
    abort();
  return r;
}

namespace {

// What the walk told, in order.
struct Calls {
  std::string root;
  std::vector<std::string> announced;
  std::vector<mode_t> created_modes; // the bits each announced directory had at that moment
  mkdir_memory memory;               // what the operands of one run learn
};

void announce(char const *dir, void const *arg) {
  auto *calls = const_cast<Calls *>(static_cast<Calls const *>(arg));
  calls->announced.push_back(dir);
  std::string const name = dir[0] == '/' ? dir : calls->root + "/" + dir;
  struct stat st;
  calls->created_modes.push_back(stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff);
}

// Builds the whole line a failure should print, so that comparing for equality also catches extra
// or repeated messages. FORMAT must hold exactly one %s, which receives the quoted name.
std::string expected_message(char const *format, char const *name, int errnum) {
  char text[512];
  snprintf(text, sizeof text, format, quote(name));
  return std::string(program_name) + ": " + text + ": " + strerror(errnum) + "\n";
}

class DirTree : public test_support::ScratchDirTest {
protected:
  void SetUp() override {
    set_program_name("mkdir-p_test");
    saved_umask = umask(0);
    ASSERT_TRUE(make_scratch("mkdir-p_test.", true));
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    calls.root = dir;
    mkdirat_fault = {};
  }
  void TearDown() override {
    mkdirat_fault = {};
    umask(saved_umask);
    ScratchDirTest::TearDown();
  }
  std::string path(std::string const &rel) const { return dir + "/" + rel; }
  void make_file(std::string const &rel) {
    int fd = open(path(rel).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_LE(0, fd);
    close(fd);
  }
  struct stat status_of(std::string const &rel) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(0, needs::kernel_lstat(path(rel).c_str(), &st)) << rel;
    return st;
  }
  // Runs make_dir_parents on NAME from the top of the tree with the run's record, and
  // checks that it leaves the working directory there; what it writes to standard error
  // goes to DIAGNOSTICS, or must be nothing.
  bool make(std::string const &name, mode_t mode, mode_t mode_bits, uid_t owner = keep_uid,
            gid_t group = keep_gid, std::string *diagnostics = nullptr) {
    std::vector<char> arg(name.begin(), name.end());
    arg.push_back('\0');
    dir_spec const spec = {mode, mode_bits, owner, group, announce, &calls};
    bool ok = false;
    std::string const text =
        capture_stderr([&] { ok = make_dir_parents(arg.data(), spec, &calls.memory); });
    if (diagnostics != nullptr)
      *diagnostics = text;
    else
      EXPECT_EQ("", text);
    EXPECT_TRUE(same_file(".", dir.c_str())) << "the working directory moved";
    return ok;
  }

  mode_t saved_umask = 0;
  Calls calls;
};

using WalkAncestors = DirTree;

TEST_F(WalkAncestors, each_ancestor_is_made_or_opened_from_the_one_before) {
  ASSERT_EQ(0, mkdir(path("top").c_str(), 0755));
  ASSERT_EQ(0, chdir(path("top").c_str()));
  calls.root = path("top");
  struct {
    char const *name;
    std::vector<std::string> made;
    ptrdiff_t last_component;
    char const *ends_in; // relative to the top of the scratch tree; null: the working directory
  } const cases[] = {
      {"a/b/c", {"a", "a/b"}, 4, "top/a/b"},
      {"a/b/d", {}, 4, "top/a/b"}, // existing ancestors are opened
      {"a/./e", {}, 4, "top/a"},
      {"./f/g", {"./f"}, 4, "top/f"},
      {"h//i/", {"h"}, 3, "top/h"}, // runs of "/" are one; trailing ones stay
      {"../x", {}, 3, ""},
      {"n/../y", {"n"}, 5, "top"}, // ".." is opened, never made
      {"x/", {}, 0, nullptr},
      {"x", {}, 0, nullptr},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    calls.announced.clear();
    std::string file = c.name;
    char *last = nullptr;
    int const fd = walk_ancestors(file.data(), &last, announce, &calls);
    EXPECT_EQ(c.name, file) << "the name is restored";
    EXPECT_EQ(c.last_component, last - file.data());
    EXPECT_EQ(c.made, calls.announced);
    if (c.ends_in == nullptr) {
      EXPECT_EQ(AT_FDCWD, fd);
    } else {
      ASSERT_LE(0, fd);
      struct stat by_fd;
      EXPECT_EQ(0, fstat(fd, &by_fd));
      struct stat expected = status_of(c.ends_in);
      EXPECT_EQ(expected.st_ino, by_fd.st_ino);
      EXPECT_EQ(expected.st_dev, by_fd.st_dev);
      close(fd);
    }
    EXPECT_TRUE(same_file(".", path("top").c_str())) << "the working directory moved";
    for (auto const &made : c.made)
      EXPECT_EQ(0755u, status_of("top/" + made).st_mode & 07777) << made;
  }
}

TEST_F(WalkAncestors, absolute_name_starts_with_its_first_ancestor) {
  std::string file = path("p/q");
  char *last = nullptr;
  int const fd = walk_ancestors(file.data(), &last, announce, &calls);
  ASSERT_LE(0, fd);
  close(fd);
  EXPECT_EQ(std::vector<std::string>{path("p")}, calls.announced);
  EXPECT_STREQ("q", last);
}

TEST_F(WalkAncestors, ancestor_that_cannot_be_opened_stops_the_walk) {
  make_file("f");
  struct {
    char const *name;
    int refuse_errno; // mkdirat's answer for "m"
    int errnum;
    char const *cut; // the name as the walk leaves it
  } const cases[] = {
      {"f/b/c", 0, ENOTDIR, "f"},       // a regular file in the way
      {"m/b", EDQUOT, EDQUOT, "m"},     // why it could not be made beats its absence
      {"g/m/b", EDQUOT, EDQUOT, "g/m"}, // the ancestors before it stay made
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    mkdirat_fault = {"m", c.refuse_errno, false};
    std::string file = c.name;
    char *last = nullptr;
    errno = 0;
    EXPECT_EQ(-1, walk_ancestors(file.data(), &last, announce, &calls));
    EXPECT_EQ(c.errnum, errno);
    EXPECT_STREQ(c.cut, file.c_str());
  }
  EXPECT_TRUE(S_ISDIR(status_of("g").st_mode));
}

TEST_F(WalkAncestors, tree_deeper_than_a_name_can_be) {
  NEEDS_REAL_METADATA("see the mode the last directory is given");
  // Far more than PATH_MAX bytes in all, each component made from the one before.
  std::string name;
  for (int i = 0; i < 600; i++)
    name += "component-" + std::to_string(i) + "/";
  name += "last";
  ASSERT_LT(PATH_MAX, static_cast<long>(name.size()));
  EXPECT_TRUE(make(name, 0700, 07777));
  EXPECT_EQ(601u, calls.announced.size());
  EXPECT_EQ(name, calls.announced.back());
  // Again, all there: the walk opens every ancestor and the last one is adjusted.
  calls.announced.clear();
  calls.memory = {};
  EXPECT_TRUE(make(name, 0750, 07777));
  EXPECT_TRUE(calls.announced.empty());
  int fd = open(".", O_PATH | O_DIRECTORY);
  for (size_t at = 0, next; fd >= 0 && (next = name.find('/', at)) != std::string::npos;
       at = next + 1) {
    int const inner = openat(fd, name.substr(at, next - at).c_str(), O_PATH | O_DIRECTORY);
    close(fd);
    fd = inner;
  }
  ASSERT_LE(0, fd);
  struct stat st;
  EXPECT_EQ(0, fstatat(fd, "last", &st, 0));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  close(fd);
}

using MakeDirParents = DirTree;

TEST_F(MakeDirParents, new_directory_is_created_closed_then_given_its_mode_and_owner) {
  NEEDS_REAL_METADATA("see the modes the walk reads back");
  uid_t const me = geteuid();
  gid_t const my_group = getegid();
  bool const can_chown = needs::probe_chown().empty();
  struct {
    char const *name;
    mode_t mode, mode_bits;
    uid_t owner;
    gid_t group;
    std::vector<std::string> announced;
    mode_t created, final_mode;
    uid_t final_owner;
    gid_t final_group;
  } const cases[] = {
      {"a/b/c", 0755, 07777, keep_uid, keep_gid, {"a", "a/b", "a/b/c"}, 0755, 0755, me, my_group},
      // Special bits: no group or other write until they are set.
      {"sgid", 02775, 07777, keep_uid, keep_gid, {"sgid"}, 0755, 02775, me, my_group},
      {"sticky", 01777, 01777, keep_uid, keep_gid, {"sticky"}, 01755, 01777, me, my_group},
      {"sgid-cared", 0775, 02000, keep_uid, keep_gid, {"sgid-cared"}, 0755, 0755, me, my_group},
      // A new owner: nobody else gets in before the change.
      {"owned", 0755, 07777, nobody_id, nobody_id, {"owned"}, 0700, 0755, nobody_id, nobody_id},
      {"grouped", 0770, 07777, keep_uid, nobody_id, {"grouped"}, 0700, 0770, me, nobody_id},
      {"bits0", 0750, 0, keep_uid, keep_gid, {"bits0"}, 0750, 0750, me, my_group},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    if (!can_chown && (c.owner != keep_uid || c.group != keep_gid))
      continue;
    calls.announced.clear();
    calls.created_modes.clear();
    EXPECT_TRUE(make(c.name, c.mode, c.mode_bits, c.owner, c.group));
    EXPECT_EQ(c.announced, calls.announced);
    ASSERT_FALSE(calls.created_modes.empty());
    EXPECT_EQ(c.created, calls.created_modes.back()) << std::oct << calls.created_modes.back();
    struct stat st = status_of(c.name);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(c.final_mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(c.final_owner, st.st_uid);
    EXPECT_EQ(c.final_group, st.st_gid);
  }
}

TEST_F(MakeDirParents, creation_mask_is_undone_only_for_bits_that_matter) {
  // Under this mask a mkdir with 0755 yields 0700. The first case cares about the 0777 bits and
  // must get 0755 back, while the second cares about none and keeps 0700.
  umask(077);
  struct {
    char const *name;
    mode_t mode, mode_bits, final_mode;
  } const cases[] = {
      {"cared", 0755, 0777, 0755},
      {"uncared", 0755, 0, 0700},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(make(c.name, c.mode, c.mode_bits));
    EXPECT_EQ(c.final_mode, status_of(c.name).st_mode & 07777);
  }
}

TEST_F(MakeDirParents, existing_directory_is_adjusted_without_announcement) {
  NEEDS_CHOWN("give files away");
  struct {
    char const *name;
    mode_t initial, mode, mode_bits;
    uid_t owner;
    mode_t final_mode;
    uid_t final_owner;
  } const cases[] = {
      {"plain", 0700, 0755, 07777, keep_uid, 0755, 0},
      {"owner-bits", 0555, 0700, 0700, keep_uid, 0755, 0}, // only the cared-for bits change
      {"given", 0700, 0750, 07777, nobody_id, 0750, nobody_id},
      {"untouched", 0700, 0755, 0, keep_uid, 0700, 0},
      {"x/deeper", 0711, 0755, 07777, keep_uid, 0755, 0},
  };
  ASSERT_EQ(0, mkdir(path("x").c_str(), 0755));
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, mkdir(path(c.name).c_str(), c.initial));
    calls.announced.clear();
    EXPECT_TRUE(make(c.name, c.mode, c.mode_bits, c.owner, keep_gid));
    EXPECT_TRUE(calls.announced.empty());
    struct stat st = status_of(c.name);
    EXPECT_EQ(c.final_mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(c.final_owner, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
  }
}

TEST_F(MakeDirParents, name_that_is_no_directory_cannot_be_created) {
  make_file("f");
  struct {
    char const *name;
    char const *named; // the name in the message
    int errnum;
  } const cases[] = {
      {"", "", ENOENT},
      {"f", "f", EEXIST}, // not "cannot change permissions"
      {"f/", "f/", EEXIST},
      {"f/x/y", "f", ENOTDIR}, // cut after the ancestor that could not be opened
      {"f/x", "f", ENOTDIR},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    std::string diagnostics;
    EXPECT_FALSE(make(c.name, 0755, 07777, keep_uid, keep_gid, &diagnostics));
    EXPECT_EQ(expected_message("cannot create directory %s", c.named, c.errnum), diagnostics);
    EXPECT_TRUE(S_ISREG(status_of("f").st_mode));
  }
}

TEST_F(MakeDirParents, operands_of_one_run_share_what_they_learn_of_a_parent) {
  ASSERT_EQ(0, mkdir(path("e").c_str(), 0755));
  ASSERT_EQ(0, mkdir(path("e/old").c_str(), 0700));
  struct {
    char const *name;
    std::vector<std::string> announced;
  } const cases[] = {
      {"e/new", {"e/new"}},
      {"e/old", {}},
      {"m/new", {"m", "m/new"}},
      {"m/other", {"m/other"}},
      {"e/n/new", {"e/n", "e/n/new"}},
      {"e/n/../again", {"e/n/../again"}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    calls.announced.clear();
    EXPECT_TRUE(make(c.name, 0750, 07777));
    EXPECT_EQ(c.announced, calls.announced);
    EXPECT_EQ(0750u, status_of(c.name).st_mode & 07777);
  }
  EXPECT_TRUE(S_ISDIR(status_of("e/again").st_mode));
}

TEST_F(MakeDirParents, directory_someone_else_put_in_place_of_the_new_one_is_left_alone) {
  NEEDS_CHOWN("make the new directory nobody's");
  struct {
    char const *name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    char const *format; // null: success
    mode_t left;        // as mkdir made it, or as asked
  } const cases[] = {
      {"sticky", 01777, keep_uid, keep_gid, "cannot change permissions of %s", 01755},
      {"grouped", 02770, keep_uid, 0, "cannot change owner and permissions of %s", 0700},
      // Nobody's already, as asked: another run making it at once may have given it away.
      {"given", 02750, nobody_id, keep_gid, nullptr, 02750},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    mkdirat_fault = {c.name, 0, true};
    std::string diagnostics;
    bool const ok = make(c.name, c.mode, 07777, c.owner, c.group, &diagnostics);
    EXPECT_EQ(c.format == nullptr, ok);
    EXPECT_EQ(c.format == nullptr ? "" : expected_message(c.format, c.name, EAGAIN), diagnostics);
    struct stat st = status_of(c.name);
    EXPECT_EQ(nobody_id, st.st_uid);
    EXPECT_EQ(nobody_id, st.st_gid);
    EXPECT_EQ(c.left, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
  }
}

// What a child running as nobody saw: its result and what it wrote to standard error.
struct ChildOutcome {
  bool became_nobody;
  bool ok;
  char diagnostics[256];
};

TEST_F(MakeDirParents, ordinary_user_sees_refusals_reported_and_gets_modes_it_cannot_read) {
  NEEDS_OTHER_USER("become nobody");
  ASSERT_EQ(0, mkdir(path("ro").c_str(), 0555));
  ASSERT_EQ(0, mkdir(path("pub").c_str(), 0777));
  struct {
    char const *name;
    mode_t mode;
    gid_t group;
    char const *format; // null: success
    char const *named;
    int errnum;
  } const cases[] = {
      // The parent refuses the creation, and no name is there to adjust: the refusal is
      // the cause.
      {"ro/x", 0755, keep_gid, "cannot create directory %s", "ro/x", EACCES},
      {"ro/x", 0755, nobody_id, "cannot create directory %s", "ro/x", EACCES},
      {"ro/a/b", 0755, keep_gid, "cannot create directory %s", "ro/a", EACCES},
      // Not readable, or not even searchable, by its owner: adjusted through a descriptor
      // for the name alone.
      {"pub/wx", 0311, keep_gid, nullptr, nullptr, 0},
      {"pub/wx-sgid", 02311, keep_gid, nullptr, nullptr, 0},
      {"pub/w-sgid", 02200, keep_gid, nullptr, nullptr, 0},
      // An ancestor its owner can pass but not read is opened as surely.
      {"pub/wx/deeper", 0700, keep_gid, nullptr, nullptr, 0},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome const outcome = in_child([&] {
      ChildOutcome o{};
      o.became_nobody = test_support::become_nobody();
      if (!o.became_nobody)
        return o;
      std::string diagnostics;
      o.ok = make(c.name, c.mode, 07777, keep_uid, c.group, &diagnostics);
      snprintf(o.diagnostics, sizeof o.diagnostics, "%s", diagnostics.c_str());
      return o;
    });
    ASSERT_TRUE(outcome.became_nobody);
    if (c.format != nullptr) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(expected_message(c.format, c.named, c.errnum), outcome.diagnostics);
    } else {
      EXPECT_TRUE(outcome.ok) << outcome.diagnostics;
      struct stat st = status_of(c.name);
      EXPECT_EQ(c.mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(nobody_id, st.st_uid);
    }
  }
}

using AdjustDirectory = DirTree;

TEST_F(AdjustDirectory, changes_what_differs_through_any_descriptor) {
  ASSERT_EQ(0, mkdir(path("d").c_str(), 0700));
  make_file("f");
  bool const can_chown = needs::probe_chown().empty();
  struct {
    uid_t owner;
    gid_t group;
    mode_t mode, mode_bits, final_mode;
  } const cases[] = {
      {keep_uid, keep_gid, 0751, 07777, 0751},
      {keep_uid, keep_gid, 0751, 0, 0700},
      {keep_uid, keep_gid, 0070, 0070, 0770}, // the bits not cared for keep their values
      {nobody_id, nobody_id, 02750, 07777, 02750},
  };
  // A descriptor for the name alone, as one needs for a directory its owner cannot read,
  // serves as well as one opened for reading.
  for (int flags : {O_RDONLY, O_PATH | O_DIRECTORY}) {
    for (auto const &c : cases) {
      SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(c.mode));
      if (!can_chown && c.owner != keep_uid)
        continue;
      int const fd = open("d", flags);
      ASSERT_LE(0, fd);
      struct stat st;
      ASSERT_EQ(0, fstat(fd, &st));
      EXPECT_EQ(0, adjust_directory(fd, st, c.owner, c.group, c.mode, c.mode_bits));
      close(fd);
      struct stat const after = status_of("d");
      EXPECT_EQ(c.final_mode, after.st_mode & 07777) << std::oct << (after.st_mode & 07777);
      if (c.owner != keep_uid) {
        EXPECT_EQ(nobody_id, after.st_uid);
        EXPECT_EQ(nobody_id, after.st_gid);
        ASSERT_EQ(0, chown("d", geteuid(), getegid()));
      }
      ASSERT_EQ(0, chmod("d", 0700));
    }
  }

  int const fd = open("f", O_RDONLY);
  ASSERT_LE(0, fd);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  errno = 0;
  EXPECT_EQ(-1, adjust_directory(fd, st, keep_uid, keep_gid, 0700, 07777));
  EXPECT_EQ(ENOTDIR, errno);
  close(fd);
  EXPECT_EQ(0644u, status_of("f").st_mode & 07777);
}

} // namespace
