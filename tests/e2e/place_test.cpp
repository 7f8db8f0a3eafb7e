// Placing files: the three file forms, the copy engine's refusals, its verbose lines and
// what it leaves on disk when something fails.
#include "harness.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Place = E2E;

// The source is 0600 and the copy must be 0755, so a program that carried the source's mode over
// would fail here.
TEST_F(Place, source_dest_gets_the_default_mode_and_the_callers_ids) {
  write_file("a", "content\n", 0600);
  RunResult r = run({"a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file("b"), "content\n");
  struct stat st = lstat_of("b");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The program runs without the test's environment, so with the kernel's idea of who runs
  // it even where a preloaded library tells the test otherwise.
  EXPECT_EQ(st.st_uid, needs::kernel_euid());
  EXPECT_EQ(st.st_gid, needs::kernel_egid());
}

TEST_F(Place, sources_into_a_directory_by_their_last_component) {
  make_dir("src");
  make_dir("src/sub");
  write_file("src/sub/one", "1");
  write_file("two", "2");
  make_dir("d");
  // A source's directories are dropped: src/sub/one lands at d/one, not d/src/sub/one.
  RunResult r = run({"-m", "644", "src/sub/one", "two", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("d/one"), "1");
  EXPECT_EQ(read_file("d/two"), "2");
  EXPECT_EQ(lstat_of("d/one").st_mode & 07777, 0644u);

  // The first run left d/two with mode 0644, so 0600 here can only come from this run. The slash
  // after d must make no difference.
  r = run({"-t", "d/", "-m", "600", "two"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of("d/two").st_mode & 07777, 0600u);
}

TEST_F(Place, a_failing_operand_does_not_stop_the_next) {
  write_file("good", "G");
  make_dir("dir");
  make_dir("d");
  // Both bad operands stand before the good one, so good is reached only if the run goes on past
  // each of them. One success at the end must not turn the status back to 0.
  RunResult r = run({"-t", "d", "missing", "dir", "good"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "cannot stat 'missing': No such file or directory\n" + prefix +
                       "omitting directory 'dir'\n");
  EXPECT_EQ(read_file("d/good"), "G");
}

TEST_F(Place, verbose_lines_and_a_new_inode_for_a_replaced_destination) {
  write_file("a", "new");
  write_file("b", "old");
  // The second name keeps the old inode in use after b is replaced, so its number cannot be handed
  // to the new file. Without it the comparison of inode numbers below could fail by chance.
  ASSERT_EQ(link(path("b").c_str(), path("b-link").c_str()), 0);
  ino_t const old_ino = lstat_of("b").st_ino;

  RunResult r = run({"-v", "a", "b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'b'\n'a' -> 'b'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(lstat_of("b").st_ino, old_ino);
  EXPECT_EQ(read_file("b"), "new");
  // Another name of the old file keeps the old data.
  EXPECT_EQ(read_file("b-link"), "old");

  // Nothing exists at c, so the line about a removal must be missing this time.
  r = run({"-v", "a", "c"});
  EXPECT_EQ(r.out, "'a' -> 'c'\n");
}

TEST_F(Place, a_link_at_the_destination_is_replaced_not_followed) {
  write_file("a", "new");
  write_file("target", "untouched", 0644);
  make_symlink("target", "link");
  // Opening a dangling link for creation would make the file it points to. That is why the test
  // looks for nowhere at the end.
  make_symlink("nowhere", "dangling");
  RunResult r = run({"a", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"a", "dangling"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (char const *name : {"link", "dangling"}) {
    EXPECT_TRUE(S_ISREG(lstat_of(name).st_mode)) << name;
    EXPECT_EQ(read_file(name), "new") << name;
  }
  // Writing through the link would show here twice: the content would become "new", and the
  // default mode 0755 would take the place of 0644.
  EXPECT_EQ(read_file("target"), "untouched");
  EXPECT_EQ(lstat_of("target").st_mode & 07777, 0644u);
  EXPECT_FALSE(exists("nowhere"));
}

// One command line that must fail with status 1. The args are passed to the program as they stand,
// and err is what follows the program's prefix in its single message. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct RefusalCase {
  char const *name;
  std::vector<std::string> args;
  std::string err;
};

// Names the case in test listings and failure reports.
void PrintTo(RefusalCase const &c, std::ostream *os) {
  *os << c.name;
}

// The fixture: files a and b, a directory d holding a file a, a link to a, and a hard link.
RefusalCase const refusals[] = {
    {"directory_source", {"d", "x"}, "omitting directory 'd'\n"},
    {"same_name", {"a", "./a"}, "'a' and './a' are the same file\n"},
    {"same_name_with_backup", {"-b", "a", "./a"}, "'a' and './a' are the same file\n"},
    {"source_is_a_link_to_the_destination", {"to-a", "a"}, "'to-a' and 'a' are the same file\n"},
    {"link_to_destination_with_backup",
     {"--backup=t", "to-a", "a"},
     "'to-a' and 'a' are the same file\n"},
    {"target_directory_holds_the_source", {"d/a", "d"}, "'d/a' and 'd/a' are the same file\n"},
    {"directory_in_the_way",
     {"-T", "a", "d"},
     "cannot overwrite directory 'd' with non-directory\n"},
    {"destination_directory_missing",
     {"a", "nodir/b"},
     "cannot create regular file 'nodir/b': No such file or directory\n"},
    {"source_missing", {"nope", "b"}, "cannot stat 'nope': No such file or directory\n"},
    {"destination_under_a_file", {"a", "b/x"}, "failed to access 'b/x': Not a directory\n"},
    {"destination_under_a_file_as_named",
     {"-T", "a", "b/x"},
     "cannot stat 'b/x': Not a directory\n"},
    {"destination_with_a_trailing_slash",
     {"-T", "a", "x/"},
     "cannot create regular file 'x/': Not a directory\n"},
    {"same_file_through_a_link_to_the_directory",
     {"a", "dl/a"},
     "'a' and 'dl/a' are the same file\n"},
    {"same_file_through_a_link_to_the_directory_with_backup",
     {"-b", "a", "dl/a"},
     "'a' and 'dl/a' are the same file\n"},
};

// Joins the parameter that TEST_P needs to the common fixture. Each table row gets a fixture
// object of its own.
class Refused : public E2E, public ::testing::WithParamInterface<RefusalCase> {};

// Builds the same tree for every row, runs the row's command, then compares the tree with what was
// there before. A new row can use only the names made here, and if its destination would be a new
// name other than x, it needs its own check that nothing was created.
TEST_P(Refused, nothing_changes) {
  RefusalCase const &c = GetParam();
  write_file("a", "A");
  write_file("b", "B");
  make_dir("d");
  write_file("d/a", "DA");
  // As a source this link leads to a itself, so copying to-a onto a would replace the very file
  // being read.
  make_symlink("a", "to-a");
  // The link points to the directory it lies in, so dl/a is a reached by another path. By contrast
  // d/a is a separate file with content of its own.
  make_symlink(".", "dl");
  ino_t const a_ino = lstat_of("a").st_ino;
  RunResult r = run(c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The whole of the error output is compared, so a second message after the expected one fails
  // the test too.
  EXPECT_EQ(r.err, prefix + c.err);
  EXPECT_EQ(read_file("a"), "A");
  // A file replaced by an equal copy would still read "A", so the inode is compared as well as the
  // content.
  EXPECT_EQ(lstat_of("a").st_ino, a_ino);
  EXPECT_EQ(read_file("b"), "B");
  EXPECT_EQ(read_file("d/a"), "DA");
  EXPECT_FALSE(exists("x"));
  // This is the name a simple backup of a would get. A refusal has to come before the backup is
  // made.
  EXPECT_FALSE(exists("a~"));
}

// The lambda ends each test's name with the row's name instead of its index, as in
// Place/Refused.nothing_changes/same_name.
INSTANTIATE_TEST_SUITE_P(Place, Refused, ::testing::ValuesIn(refusals),
                         [](auto const &info) { return std::string(info.param.name); });

// Here a and b share an inode, as a and ./a do, but they are two directory entries. Replacing b
// leaves the data reachable through a, so this is not refused as the same file.
TEST_F(Place, hard_links_of_one_file_may_be_copied_onto_each_other) {
  write_file("a", "A");
  ASSERT_EQ(link(path("a").c_str(), path("b").c_str()), 0);
  RunResult r = run({"a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("b"), "A");
  EXPECT_NE(lstat_of("a").st_ino, lstat_of("b").st_ino);
  // The count was 2 after the link was made. It falls to 1 because b now names a new inode.
  EXPECT_EQ(lstat_of("a").st_nlink, 1u);
}

TEST_F(Place, second_source_with_the_same_name_is_refused) {
  make_dir("x");
  make_dir("y");
  make_dir("d");
  write_file("x/f", "X");
  write_file("y/f", "Y");
  // Both sources map to d/f. A file that was there before the run may be replaced, but one made
  // earlier in the same run may not, or the first source's copy would be lost without notice.
  RunResult r = run({"-v", "-t", "d", "x/f", "y/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'x/f' -> 'd/f'\n");
  EXPECT_EQ(r.err, prefix + "will not overwrite just-created 'd/f' with 'y/f'\n");
  EXPECT_EQ(read_file("d/f"), "X");
}

TEST_F(Place, unreadable_source_leaves_the_destination_alone) {
  NEEDS_CHOWN("give a file to nobody");
  write_file("secret", "S", 0600);
  // The directory is open to everyone and the old file is given to nobody, so the destination side
  // offers no obstacle. Only opening the 0600 source can fail.
  make_dir("d", 0777);
  write_file("d/secret", "old", 0644);
  ASSERT_EQ(chown(path("d/secret").c_str(), 65534, 65534), 0);
  ino_t const ino = lstat_of("d/secret").st_ino;
  RunResult r = run({"-v", "secret", "d"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  // The absence of a "removed" line shows that the source is opened before the old destination is
  // touched.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prefix + "cannot open 'secret' for reading: Permission denied\n");
  EXPECT_EQ(read_file("d/secret"), "old");
  EXPECT_EQ(lstat_of("d/secret").st_ino, ino);
}

TEST_F(Place, unwritable_directory_leaves_the_destination_alone) {
  NEEDS_OTHER_USER("run the program as nobody in a directory nobody does not own");
  write_file("a", "A");
  // With mode 0755 nobody may enter d but not add or remove names in it, so the run fails when it
  // tries to create the new file.
  make_dir("d", 0755);
  write_file("d/a", "old");
  ino_t const ino = lstat_of("d/a").st_ino;
  RunResult r = run({"-v", "a", "d"}, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, prefix + "cannot create regular file 'd/a': Permission denied\n");
  EXPECT_EQ(read_file("d/a"), "old");
  EXPECT_EQ(lstat_of("d/a").st_ino, ino);
}

TEST_F(Place, full_file_system_keeps_the_old_destination) {
  NEEDS_MOUNT("mount a small tmpfs");
  make_dir("mnt");
  ASSERT_EQ(shell("mount -t tmpfs -o size=64k tmpfs mnt"), 0);
  write_file("mnt/big", "old", 0640);
  struct stat const before = lstat_of("mnt/big");
  // This is 1 MiB against a file system of 64 KiB, so the copy runs out of room part way through.
  write_file("big", std::string(1 << 20, 'x'));
  write_file("small", "s");
  write_file("small2", "");
  RunResult r = run({"-v", "-t", "mnt", "small", "big", "small2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "error writing 'mnt/big': No space left on device\n");
  // For big there is neither a "removed" line nor a copy line, since the failed write comes before
  // the old file is replaced.
  EXPECT_EQ(r.out, "'small' -> 'mnt/small'\n'small2' -> 'mnt/small2'\n");
  // The old file is untouched, the partial copy is gone, and the operands around it are
  // placed (the last needs no room).
  struct stat const after = lstat_of("mnt/big");
  EXPECT_EQ(read_file("mnt/big"), "old");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(read_file("mnt/small"), "s");
  EXPECT_TRUE(exists("mnt/small2"));
  EXPECT_EQ(hidden_entries("mnt"), std::vector<std::string>{});
  // The checks after the run are EXPECTs. A failing ASSERT would leave the test body at once and
  // skip this unmount.
  shell("umount mnt");
}

TEST_F(Place, file_size_limit_during_the_copy) {
  // The file is 8 MiB long without any data, so the 1 MiB limit is met when the copy's length is
  // set, not in a write. The dense file of 2 MiB meets it in a write, hence the two different
  // messages.
  ASSERT_EQ(shell("truncate -s 8M holes"), 0);
  write_file("dense", std::string(2 << 20, 'd'));
  RunResult r = run({"holes", "h"}, {.file_size_limit = 1 << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "failed to extend 'h': File too large\n");
  r = run({"dense", "d"}, {.file_size_limit = 1 << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix + "error writing 'd': File too large\n");
  // Neither cut-off copy is left, under its name or a hidden one.
  EXPECT_FALSE(exists("h"));
  EXPECT_FALSE(exists("d"));
  EXPECT_EQ(hidden_entries(), std::vector<std::string>{});
}

TEST_F(Place, fifo_source_is_read_into_a_regular_file) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  std::string const fifo = path("fifo");
  // Opening a fifo for writing blocks until a reader opens it, so the writer has to run alongside
  // the program. The lambda holds fifo by reference, so fifo is declared first and outlives the
  // writer.
  Companion writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    (void)!write(fd, "through a pipe", 14);
  });
  RunResult r = run({"-m", "640", "fifo", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(S_ISREG(lstat_of("copy").st_mode));
  EXPECT_EQ(read_file("copy"), "through a pipe");
  EXPECT_EQ(lstat_of("copy").st_mode & 07777, 0640u);
}

TEST_F(Place, character_device_source_is_read_into_a_regular_file) {
  NEEDS_MKNOD("make a device node");
  ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  RunResult r = run({"-p", "null", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = lstat_of("copy");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Reading the null device gives end of file at once, so there is nothing to copy.
  EXPECT_EQ(st.st_size, 0);
  // The copy gets the device's times (through the descriptor, and by name once more).
  struct stat dev = lstat_of("null");
  EXPECT_EQ(st.st_mtim.tv_sec, dev.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, dev.st_mtim.tv_nsec);
}

TEST_F(Place, extended_acl_entries_are_removed) {
  NEEDS_ACL("give new files an inherited entry");
  make_dir("d");
  // New files in d inherit an entry for nobody from the directory's default list.
  ASSERT_EQ(shell("setfacl -d -m u:nobody:rwx d"), 0);
  write_file("a", "A");
  struct {
    // The mode goes to the program as text, bits is what lstat must show, and acl is the full
    // listing, which getfacl ends with an empty line. With -c the header is left out, and the
    // set-user-ID flag with it, so 4750 needs the check of bits too.
    char const *mode;
    mode_t bits;
    char const *acl;
  } const cases[] = {
      {"640", 0640, "user::rw-\ngroup::r--\nother::---\n\n"},
      {"4750", 04750, "user::rwx\ngroup::r-x\nother::---\n\n"},
  };
  for (auto const &c : cases) {
    // The second round finds d/a left by the first, so it covers a replaced file as well as a new
    // one.
    RunResult r = run({"-m", c.mode, "a", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("d/a").st_mode & 07777, c.bits) << c.mode;
    ASSERT_EQ(shell("getfacl -c d/a > acl.txt 2>/dev/null"), 0);
    EXPECT_EQ(read_file("acl.txt"), c.acl) << c.mode;
  }
}

// In the second case the default list appears in the middle of the run: a is placed before it, c
// after it. Looking at the directory once at the start would miss the list and leave the entry for
// nobody on later files.
TEST_F(Place, inherited_entries_are_removed_from_every_file_of_a_run) {
  NEEDS_ACL("give new files an inherited entry");
  write_file("a", "A");
  write_file("b", "B");
  write_file("c", "C");
  // Sheds the preloaded library and takes on the ids of nobody, so that setfacl acts as the
  // directory's owner and not as the test's user.
  std::string const as_nobody =
      "env -u LD_PRELOAD setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct {
    char const *name;
    bool nobodys;          // d belongs to nobody, who can give it a default list at any time
    char const *before;    // run on d before the run
    char const *meanwhile; // run on d just before the second file takes its name
  } const cases[] = {
      {"default_list_from_the_start", false, "setfacl -d -m u:nobody:rwx d", nullptr},
      {"default_list_given_by_its_owner_during_the_run", true, nullptr,
       "setfacl -d -m u:nobody:rwx "},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nobodys) {
      // The last case: a list its owner gives the directory is the caller's own doing when
      // the caller is that owner.
      NEEDS_CHOWN("give a directory to nobody");
      NEEDS_OTHER_USER("give a directory a default list as its owner");
    }
    make_dir("d", 0755);
    if (c.nobodys) {
      ASSERT_EQ(chown(path("d").c_str(), 65534, 65534), 0);
    }
    if (c.before != nullptr) {
      ASSERT_EQ(shell(c.before), 0);
    }
    // The second file replaces one, so that its rename is the moment the owner acts.
    write_file("d/b", "old");
    RunOptions opts;
    // The text in meanwhile ends with a space because the path of d is appended to it, while
    // before already names d.
    if (c.meanwhile != nullptr)
      opts = with_faults({"VANTLE_SHIM_MEANWHILE=b:" + as_nobody + c.meanwhile + path("d")});
    RunResult r = run({"-m", "640", "-t", "d", "a", "b", "c"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // Without this check the second case could pass although the command never ran and no entry
    // was there to inherit.
    EXPECT_EQ(shell("getfacl -c d >/dev/null 2>&1 && getfacl -cd d | grep -q user:nobody"), 0)
        << "the directory never got its default list";
    for (char const *f : {"a", "b", "c"}) {
      ASSERT_EQ(shell(std::string("getfacl -c d/") + f + " > acl.txt 2>/dev/null"), 0);
      EXPECT_EQ(read_file("acl.txt"), "user::rw-\ngroup::r--\nother::---\n\n") << f;
      EXPECT_EQ(lstat_of(std::string("d/") + f).st_mode & 07777, 0640u) << f;
    }
    // Each case makes d afresh, so the default list of one must not reach the next.
    ASSERT_EQ(shell("rm -rf d"), 0);
  }
}

TEST_F(Place, dense_source_is_read_in_large_blocks_where_the_kernel_cannot_copy) {
  NEEDS_FAULT_INJECTION("refuse the kernel's copy and watch the reads");
  // The content is one repeated letter, so the reads of the source can be picked out of the trace
  // by a buffer that starts with "dd". Reads of other files, and the last one that returns
  // nothing, do not match.
  write_file("dense", std::string(1 << 20, 'd'));
  // The leak checker of a sanitized build cannot run under a tracer.
  int status = shell("ASAN_OPTIONS=detect_leaks=0 strace -f -e trace=read,copy_file_range -e "
                     "inject=copy_file_range:error=ENOSYS "
                     "-o trace.txt " VANTLE_PROGRAM " dense copy");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file("copy"), read_file("dense"));
  // Collect the sizes asked for in the reads of the source: the descriptor opened on it.
  ASSERT_EQ(shell("grep -E 'read\\([0-9]+, \"dd' trace.txt | sed -E 's/.*, ([0-9]+)\\) += "
                  "([0-9]+)$/\\1 \\2/' > reads.txt"),
            0);
  std::string reads = read_file("reads.txt");
  // The pipeline's status is that of sed, which is 0 even when grep finds nothing, so an empty
  // result has to be caught here.
  ASSERT_FALSE(reads.empty());
  size_t total = 0;
  // Each line holds the size asked for and the size returned: a trace line ending in "131072) =
  // 131072" has become "131072 131072".
  for (size_t at = 0; at < reads.size();) {
    size_t end = reads.find('\n', at);
    unsigned long asked, got;
    ASSERT_EQ(sscanf(reads.c_str() + at, "%lu %lu", &asked, &got), 2);
    // The size asked for is tested, not the size returned, because a read may rightly return less
    // near the end of the file.
    EXPECT_GE(asked, 65536u);
    total += got;
    at = end + 1;
  }
  // The sum is exactly 1 MiB only if the whole source went through these reads, with no part read
  // twice.
  EXPECT_EQ(total, 1u << 20);
}

TEST_F(Place, sparse_source_gives_a_sparse_copy) {
  // 64 MiB with 8 KiB of data at the start and at 32 MiB, and a trailing hole.
  ASSERT_EQ(shell("truncate -s 64M sparse && printf 'head' | dd of=sparse conv=notrunc "
                  "2>/dev/null && printf 'middle' | dd of=sparse bs=1M seek=32 conv=notrunc "
                  "2>/dev/null"),
            0);
  RunResult r = run({"sparse", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat src = lstat_of("sparse"), dst = lstat_of("copy");
  EXPECT_EQ(dst.st_size, src.st_size);
  // Blocks count 512 bytes each, so the allowance is 2 * 65536 / 512 = 256 blocks, or 64 KiB more
  // for each of the two data regions. A copy without holes would take 131072 blocks.
  EXPECT_LE(dst.st_blocks, src.st_blocks + 2 * 65536 / 512);
  EXPECT_EQ(shell("cmp -s sparse copy"), 0);
}

TEST_F(Place, all_zero_sparse_source_becomes_one_hole) {
  ASSERT_EQ(shell("truncate -s 8M zeros"), 0);
  RunResult r = run({"zeros", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat dst = lstat_of("copy");
  EXPECT_EQ(dst.st_size, 8 << 20);
  // Not even one block may be allocated, so the length must be set without writing zeros.
  EXPECT_EQ(dst.st_blocks, 0);
}

TEST_F(Place, dense_zeros_are_written) {
  write_file("zeros", std::string(256 * 1024, '\0'));
  RunResult r = run({"zeros", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The source's zeros take up real space, so the copy must hold at least 512 blocks of 512 bytes.
  // Zeros alone are no reason to leave a hole.
  EXPECT_GE(lstat_of("copy").st_blocks * 512, 256 * 1024);
}

TEST_F(Place, empty_source_gives_an_empty_file) {
  write_file("empty", "");
  // There is no data to write, yet the file must still be created.
  RunResult r = run({"-m", "600", "empty", "copy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lstat_of("copy").st_size, 0);
}

// ---- The report a failing operand gets ----

// A language the reports are checked in: its quotation marks, and the texts of the messages
// below where the catalogue translates them.
struct Tongue {
  char const *locale;
  char const *open, *close;
  bool translated;
};

constexpr Tongue tongues[] = {
    {"C", "'", "'", false},
    {"C.UTF-8", "\u2018", "\u2019", false},
    {"de_DE.UTF-8", "\u201e", "\u201c", true},
};

// The German texts of the messages the cases below report.
constexpr std::pair<char const *, char const *> german[] = {
    {"cannot overwrite directory %s with non-directory",
     "Verzeichnis %s kann nicht durch ein Nicht-Verzeichnis \u00fcberschrieben werden"},
    {"will not overwrite just-created %s with %s",
     "gerade erst angelegtes %s wird nicht mit %s \u00fcberschrieben"},
    {"error reading %s", "Fehler beim Lesen von %s"},
    {"error writing %s", "Fehler beim Schreiben von %s"},
};

// MESSAGE as a run in T reports it: translated, with NAMES quoted in its %s, and the text
// of ERRNUM when it is not 0.
std::string report_in(Tongue const &t, std::string message, std::vector<std::string> const &names,
                      int errnum) {
  if (t.translated)
    for (auto const &[c, de] : german)
      if (message == c)
        message = de;
  for (std::string const &n : names)
    message.replace(message.find("%s"), 2, t.open + n + t.close);
  if (errnum != 0)
    message += ": " + error_text(errnum, t.locale);
  return prefix + message + "\n";
}

struct ReportCase {
  char const *name;
  char const *setup; // shell commands that make the run's files
  std::vector<std::string> args;
  char const *message; // the report, untranslated
  std::vector<std::string> names;
  int errnum;
  char const *kept;      // a name in the run's target d that the run leaves as it was
  bool small_fs = false; // d is on a file system with room for the first operand only
  long file_size_limit = -1;
};

void PrintTo(ReportCase const &c, std::ostream *os) {
  *os << c.name;
}

// In each case the first operand finds its name absent, so that the run takes the next
// name to be absent too and copies the data before it looks; the process's own memory file
// reads as an error at its start.
ReportCase const reports[] = {
    {"directory_in_the_way_of_a_source_that_cannot_be_read",
     "mkdir -p d/mem; printf a > a",
     {"-t", "d", "a", "/proc/self/mem"},
     "cannot overwrite directory %s with non-directory",
     {"d/mem"},
     0,
     "mem"},
    {"directory_in_the_way_of_a_copy_that_cannot_be_written",
     "mkdir -p d/big; printf a > a; head -c 2000000 /dev/zero > big",
     {"-t", "d", "a", "big"},
     "cannot overwrite directory %s with non-directory",
     {"d/big"},
     0,
     "big",
     false,
     1 << 20},
    {"directory_in_the_way_on_a_full_file_system",
     "mkdir -p d/big; printf a > a; head -c 2000000 /dev/zero > big",
     {"-t", "d", "a", "big"},
     "cannot overwrite directory %s with non-directory",
     {"d/big"},
     0,
     "big",
     true},
    {"file_the_run_placed_in_the_way",
     "mkdir -p d x y; printf x > x/mem; ln -s /proc/self/mem y/mem",
     {"-t", "d", "x/mem", "y/mem"},
     "will not overwrite just-created %s with %s",
     {"d/mem", "y/mem"},
     0,
     nullptr},
    // What may be replaced leaves the copy's own failure to be the report.
    {"link_in_the_way",
     "mkdir -p d/sub; printf a > a; ln -s sub d/mem",
     {"-t", "d", "a", "/proc/self/mem"},
     "error reading %s",
     {"/proc/self/mem"},
     EIO,
     "mem"},
    {"nothing_in_the_way",
     "mkdir d; printf a > a",
     {"-t", "d", "a", "/proc/self/mem"},
     "error reading %s",
     {"/proc/self/mem"},
     EIO,
     nullptr},
    {"nothing_in_the_way_of_a_copy_that_cannot_be_written",
     "mkdir d; printf a > a; head -c 2000000 /dev/zero > big",
     {"-t", "d", "a", "big"},
     "error writing %s",
     {"d/big"},
     EFBIG,
     nullptr,
     false,
     1 << 20},
};

class Reported : public E2E, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Reported, as_the_checks_of_the_destination_come_before_the_copy) {
  ReportCase const &c = GetParam();
  if (c.small_fs) {
    NEEDS_MOUNT("mount a small tmpfs");
    make_dir("mnt");
    ASSERT_EQ(shell("mount -t tmpfs -o size=256k tmpfs mnt"), 0);
  }
  std::string missing;
  for (Tongue const &t : tongues) {
    SCOPED_TRACE(t.locale);
    if (!have_locale(t.locale) || (t.translated && !VANTLE_CATALOGUES)) {
      missing += std::string(" ") + t.locale;
      continue;
    }
    std::string const run_dir = std::string("in-") + t.locale;
    make_dir(run_dir);
    // The target is on the small file system, the sources are not.
    if (c.small_fs) {
      make_dir("mnt/" + run_dir);
      make_symlink("../mnt/" + run_dir, run_dir + "/d");
    }
    ASSERT_EQ(shell("cd " + run_dir + " && { " + c.setup + "; }"), 0);
    struct stat before {};
    if (c.kept != nullptr)
      before = lstat_of(run_dir + "/d/" + c.kept);
    RunResult r = run(c.args, {.env = {std::string("LC_ALL=") + t.locale},
                               .file_size_limit = c.file_size_limit,
                               .cwd = run_dir,
                               .program = VANTLE_BUILDTREE_PROGRAM});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report_in(t, c.message, c.names, c.errnum));
    if (c.kept != nullptr) {
      struct stat const after = lstat_of(run_dir + "/d/" + c.kept);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(hidden_entries(run_dir + "/d"), std::vector<std::string>{});
  }
  if (!missing.empty())
    GTEST_SKIP() << "not checked in" << missing << ": the locale or the catalogues are missing";
}

INSTANTIATE_TEST_SUITE_P(Place, Reported, ::testing::ValuesIn(reports),
                         [](auto const &info) { return std::string(info.param.name); });

} // namespace
