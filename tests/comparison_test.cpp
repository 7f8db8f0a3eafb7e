// The comparison of -C: which differences make a placement write the destination again, and
// which file it reads the source's bytes from.
#include "comparison.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "copy.h"
#include "test-support.h"

namespace {

using test_support::make_file;

class Comparison : public test_support::PlacementTest {
protected:
  void SetUp() override {
    NEEDS_REAL_METADATA("see the modes and owners the kernel keeps");
    ASSERT_TRUE(start("comparison_test", "/tmp/comparison"));
    x.copy_only_if_needed = true;
    src = dir + "/src";
    dst = dir + "/dst";
  }
  // need_copy of SOURCE against the destination, which must write nothing on standard error.
  bool differs(source_file const &source) {
    bool copy = true;
    std::string const err =
        test_support::capture_stderr([&] { copy = need_copy(&source, dst.c_str(), &x, &run); });
    EXPECT_EQ(err, "");
    return copy;
  }
  // need_copy of the source opened now, as a placement opens it.
  bool differs() {
    source_file source;
    open_source(src.c_str(), &source);
    return differs(source);
  }

  copy_run run;
  std::string src, dst;
};

// What stands under the destination's name.
enum class dest_kind { FILE, NONE, LINK_TO_SAME, FIFO, DIRECTORY };

struct Difference {
  char const *what;
  mode_t src_mode;
  dest_kind kind;
  char const *dst_content;
  mode_t dst_mode;
  mode_t requested;
  bool copy;
};

// The source holds "same content"; each row changes one thing of the destination, of the
// source or of the mode asked for.
Difference const differences[] = {
    {"nothing", 0644, dest_kind::FILE, "same content", 0644, 0644, false},
    {"a mode of the source the copy does not keep", 0600, dest_kind::FILE, "same content", 0644,
     0644, false},
    {"one byte more", 0644, dest_kind::FILE, "same content!", 0644, 0644, true},
    {"one byte less", 0644, dest_kind::FILE, "same conten", 0644, 0644, true},
    {"the last byte", 0644, dest_kind::FILE, "same contenT", 0644, 0644, true},
    {"the permission bits", 0644, dest_kind::FILE, "same content", 0640, 0644, true},
    {"a set-group-ID bit of the destination", 0644, dest_kind::FILE, "same content", 02644, 0644,
     true},
    {"a sticky bit of the destination", 0644, dest_kind::FILE, "same content", 01644, 0644, true},
    // A special bit asked for is set by the placement itself, whatever is there.
    {"a set-user-ID bit asked for and there", 0644, dest_kind::FILE, "same content", 04755, 04755,
     true},
    {"a set-user-ID bit of the source", 04644, dest_kind::FILE, "same content", 0644, 0644, true},
    {"no destination", 0644, dest_kind::NONE, nullptr, 0, 0644, true},
    {"a link to an identical file", 0644, dest_kind::LINK_TO_SAME, nullptr, 0, 0644, true},
    {"a FIFO", 0644, dest_kind::FIFO, nullptr, 0644, 0644, true},
    {"a directory", 0644, dest_kind::DIRECTORY, nullptr, 0755, 0644, true},
};

TEST_F(Comparison, destination_is_written_again_unless_a_placement_would_give_it_as_it_is) {
  // A comparison that opened the FIFO would wait for a writer.
  test_support::Deadline const limit(10);
  for (Difference const &c : differences) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(make_file(src, "same content", c.src_mode));
    x.mode = c.requested;
    switch (c.kind) {
    case dest_kind::FILE:
      ASSERT_TRUE(make_file(dst, c.dst_content, c.dst_mode));
      break;
    case dest_kind::NONE:
      break;
    case dest_kind::LINK_TO_SAME:
      ASSERT_TRUE(make_file(dir + "/same", "same content", 0644));
      ASSERT_EQ(symlink("same", dst.c_str()), 0);
      break;
    case dest_kind::FIFO:
      ASSERT_EQ(mkfifo(dst.c_str(), c.dst_mode), 0);
      break;
    case dest_kind::DIRECTORY:
      ASSERT_EQ(mkdir(dst.c_str(), c.dst_mode), 0);
      break;
    }
    EXPECT_EQ(differs(), c.copy);
    // The directory stays: the run has it pinned.
    ASSERT_EQ(c.kind == dest_kind::NONE ? 0 : remove(dst.c_str()), 0);
  }
}

// The bytes are compared block by block: files that fit one block, that end at its edge or
// just past it, and that take several, alike or apart in their first, last or a block's
// first byte.
TEST_F(Comparison, data_are_compared_to_the_last_byte_whatever_the_size) {
  constexpr size_t block = 128 * 1024;
  for (size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, 3 * block + 17}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; i++)
      content[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(make_file(src, content));
    // The byte changed in the destination, if any.
    std::vector<std::pair<char const *, size_t>> changes = {{"none", size}};
    if (size > 0)
      changes.insert(changes.end(), {{"first", 0}, {"last", size - 1}});
    if (size > block)
      changes.emplace_back("the second block's first", block);
    for (auto const &[what, at] : changes) {
      SCOPED_TRACE(std::to_string(size) + " bytes, changed: " + what);
      std::string other = content;
      if (at < size)
        other[at] ^= 1;
      ASSERT_TRUE(make_file(dst, other));
      EXPECT_EQ(differs(), at < size);
    }
  }
}

// Owner and group are compared with the ones asked for, or else with the caller's own.
TEST_F(Comparison, owner_and_group_are_the_ones_asked_for_or_the_callers) {
  NEEDS_CHOWN("give the destination to nobody");
  uid_t const me = getuid();
  gid_t const my_group = getgid();
  uid_t const none = static_cast<uid_t>(-1);
  gid_t const no_group = static_cast<gid_t>(-1);
  uid_t const nobody = test_support::nobody_id;
  struct {
    char const *what;
    uid_t owner;
    gid_t group; // asked for
    uid_t dst_owner;
    gid_t dst_group;
    bool copy;
  } const cases[] = {
      {"the caller's, not asked", none, no_group, me, my_group, false},
      {"another owner, not asked", none, no_group, nobody, my_group, true},
      {"another group, not asked", none, no_group, me, nobody, true},
      {"the owner asked for", nobody, no_group, nobody, my_group, false},
      {"not the owner asked for", nobody, no_group, me, my_group, true},
      {"the group asked for", none, nobody, me, nobody, false},
      {"not the group asked for", none, nobody, me, my_group, true},
  };
  ASSERT_TRUE(make_file(src, "same content"));
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(make_file(dst, "same content"));
    ASSERT_EQ(chown(dst.c_str(), c.dst_owner, c.dst_group), 0);
    ASSERT_EQ(chmod(dst.c_str(), 0644), 0);
    x.owner_id = c.owner;
    x.group_id = c.group;
    EXPECT_EQ(differs(), c.copy);
  }
}

// The source is read through the descriptor the copy reads, at offsets: whatever its name
// holds meanwhile, the file compared is the one that would be copied, from its start.
TEST_F(Comparison, source_is_read_through_its_descriptor_and_left_at_its_start) {
  struct {
    char const *what;
    char const *content; // of the source as it is opened; the destination holds "same content"
    void (*after_open)(std::string const &src);
    bool copy;
  } const cases[] = {
      {"its name given to another file", "same content",
       [](std::string const &src) {
         ASSERT_TRUE(make_file(src + ".new", "diff content"));
         ASSERT_EQ(rename((src + ".new").c_str(), src.c_str()), 0);
       },
       false},
      {"its name given to the destination's twin", "diff content",
       [](std::string const &src) {
         ASSERT_TRUE(make_file(src + ".new", "same content"));
         ASSERT_EQ(rename((src + ".new").c_str(), src.c_str()), 0);
       },
       true},
      // The size the source had when it was opened is the destination's, but not the
      // number of bytes the copy would read.
      {"grown", "same content",
       [](std::string const &src) {
         int fd = open(src.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "!", 1), 1);
         close(fd);
       },
       true},
      {"cut short", "same content",
       [](std::string const &src) { ASSERT_EQ(truncate(src.c_str(), 4), 0); }, true},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(make_file(src, c.content));
    ASSERT_TRUE(make_file(dst, "same content"));
    source_file source;
    open_source(src.c_str(), &source);
    ASSERT_TRUE(source.fd.valid());
    c.after_open(src);
    EXPECT_EQ(differs(source), c.copy);
    EXPECT_TRUE(source.fd.valid()) << "the copy still reads it";
    EXPECT_EQ(lseek(source.fd.get(), 0, SEEK_CUR), 0);
  }
}

// Neither a FIFO nor a device is compared, even with nothing in it and an empty destination.
TEST_F(Comparison, source_that_is_no_regular_file_is_copied_unread) {
  ASSERT_TRUE(make_file(dst, ""));
  source_file null_device;
  open_source("/dev/null", &null_device);
  ASSERT_TRUE(null_device.fd.valid());
  EXPECT_TRUE(differs(null_device));

  ASSERT_EQ(mkfifo(src.c_str(), 0644), 0);
  source_file fifo;
  open_source(src.c_str(), &fifo);
  ASSERT_TRUE(fifo.fd.valid()) << "opened without waiting for a writer";
  EXPECT_TRUE(differs(fifo));
  // Nothing was taken from the FIFO: what a writer puts there is still there for the copy.
  int const writer = open(src.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "data", 4), 4);
  close(writer);
  char buf[8];
  EXPECT_EQ(read(fifo.fd.get(), buf, sizeof buf), 4);
}

// A destination this user may not read, in a directory others can write, cannot be looked
// into: it is written again, as it is where it can be read.
TEST_F(Comparison, destination_it_may_not_read_in_a_shared_directory_is_copied) {
  NEEDS_NOBODY("be refused the destination's data");
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string const shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(make_file(src, "same content", 0644));
  dst = shared + "/dst";
  struct Outcome {
    bool made[2];
    bool copy[2];
  };
  Outcome const got = test_support::in_child([&] {
    Outcome o{};
    if (!test_support::become_nobody())
      return o;
    // The same destination, first readable, then not.
    for (int i = 0; i < 2; i++) {
      mode_t const mode = i == 0 ? 0644 : 0;
      x.mode = mode;
      x.owner_id = test_support::nobody_id;
      x.group_id = test_support::nobody_id;
      o.made[i] = make_file(dst, "same content", 0644) && chmod(dst.c_str(), mode) == 0;
      source_file source;
      open_source(src.c_str(), &source);
      o.copy[i] = need_copy(&source, dst.c_str(), &x, &run);
    }
    return o;
  });
  ASSERT_TRUE(got.made[0] && got.made[1]);
  EXPECT_FALSE(got.copy[0]) << "the readable one is left as it is";
  EXPECT_TRUE(got.copy[1]);
}

} // namespace
