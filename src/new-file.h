// The new file of a placement: made in its destination's directory, pinned by descriptor,
// either with no name at all or under a hidden name nobody can predict, and removed on every
// way out that does not put it in place. A hidden file that exists is removed by any signal
// that would end the process before it dies of it.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "host.h"
#include "safe-io.h"

// A directory that destinations are placed in, opened once as the caller named it, and what
// is known of it. Shared by the run's cache and the new files made in it (dir_ref).
struct dest_dir {
  unsigned refs = 0;
  int fd = -1;             // pinned directory, owned; AT_FDCWD for the working directory
  char *name = nullptr;    // its directory part as named ("" for the working directory), owned
  size_t len = 0;          // the length of NAME
  bool no_unnamed = false; // its file system makes no unnamed files
  // Whether a replacement there waits for its data to be written out before the names
  // change: not yet asked, no (nothing there outlives a power cut), or yes.
  enum class data_first { UNASKED, NEEDLESS, WAIT } replacing = data_first::UNASKED;
  // What new files made in it may inherit from its default access control list: not yet
  // asked, its first file asked, nothing, or each file to be asked.
  enum class inherits {
    UNASKED,
    FIRST_FILE_ASKED,
    NOTHING,
    ASK_EACH_FILE
  } lists = inherits::UNASKED;
  // Whether users other than this one (a privileged one aside) can change its entries: not
  // yet asked, no, yes.
  enum class changers { UNASKED, THIS_USER, OTHERS } writers = changers::UNASKED;
};

// A counted reference to a dest_dir; the last one to go closes and frees it.
class dir_ref {
public:
  dir_ref() = default;
  explicit dir_ref(dest_dir *d);
  dir_ref(dir_ref const &other);
  dir_ref &operator=(dir_ref const &other);
  ~dir_ref();

  dest_dir *get() const { return d_; }
  dest_dir *operator->() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  int fd() const { return d_->fd; }

private:
  dest_dir *d_ = nullptr;
};

// Random characters for hidden names, drawn from the host in batches so that a file costs
// no system call of its own. Part of a run's state.
struct name_source {
  unsigned char pool[512];
  size_t left = 0;
};

// Tries to find a free hidden name before giving up.
inline constexpr int HIDDEN_NAME_TRIES = 100;

// A new hidden name, a dot and random characters from NAMES; freed by the caller. Null with
// errno set when the host gives no random bytes.
[[nodiscard]] char *new_hidden_name(name_source *names);

// The directory DST_NAME (a name that does not end in '/') is to be placed in: CACHE when it
// already holds that directory, else the directory opened now (CACHE then holds it). False
// with errno set when it cannot be opened.
[[nodiscard]] bool pin_directory(dir_ref *cache, char const *dst_name);

// Makes CACHE hold FD, a directory the caller has already opened (a walk that made it, for
// instance), as the directory DST_NAME is placed in, so that nothing resolves its name
// again. Takes FD over.
void adopt_directory(dir_ref *cache, char const *dst_name, int fd);

// The last component of DST_NAME, the name of the destination inside its directory.
char const *entry_name(char const *dst_name);

// ENTRY inside the directory D as the caller named it, for a message; freed by the caller.
[[nodiscard]] char *name_in_dir(dest_dir const *d, char const *entry);

// How the creation of a new file ended.
enum class creation {
  YES,
  NO_UNNAMED,
  FAILED,      // errno set
  NOT_PRIVATE, // the directory made for the file was not what its name then held: nothing
               // was made in what was found, nor changed or removed there
};

// How the removal of a private directory ended.
enum class private_removal {
  DONE,
  FAILED,   // errno set
  REPLACED, // its name holds another file now, which is left alone
};

// Whether ST, a directory just made with mode 0700 in a directory whose mode is PARENT_MODE,
// is one that this process made and nobody else has touched: this user's, exactly that mode
// (with the set-group-ID bit a directory of that kind passes on), with no subdirectory.
bool looks_private(struct stat const &st, mode_t parent_mode);

class new_file {
public:
  new_file() = default;
  ~new_file() { (void)discard(); }
  new_file(new_file const &) = delete;
  new_file &operator=(new_file const &) = delete;

  // Makes the file with no name in DIR, with MODE: NO_UNNAMED (nothing made) where the file
  // system makes no such files (DIR learns it); FAILED with errno set.
  [[nodiscard]] creation create_unnamed(dir_ref const &dir, mode_t mode);
  // Makes the file under a new hidden name in DIR, exclusively, never through a link, with
  // MODE. FAILED with errno set.
  [[nodiscard]] creation create_hidden(dir_ref const &dir, mode_t mode, name_source *names);
  // Makes a private directory (mode 0700, this user's, a hidden name) in DIR and the file
  // ENTRY inside it, for a program to work on where nobody else can reach it. The directory
  // is used only if what its name holds once opened is what was made (looks_private, and
  // empty): NOT_PRIVATE otherwise, with nothing entered, changed or removed. The directory
  // is removed with the file, or once the file has left it. FAILED with errno set, nothing
  // left.
  [[nodiscard]] creation create_private(dir_ref const &dir, mode_t mode, name_source *names,
                                        char const *entry);
  // Moves the file out of its private directory to a new hidden name in DIR (the directory
  // is removed with remove_private). False with errno set; the file then stays where it
  // was.
  [[nodiscard]] bool leave_private(name_source *names);
  // Removes the private directory, empty by now, if its name still holds it. DONE; FAILED
  // with errno set or REPLACED, the directory then left and no longer this record's.
  [[nodiscard]] private_removal remove_private();

  // Gives the unnamed file the name NAME in its directory (absent, else FAILED with EEXIST);
  // UNSUPPORTED when this process has no way to (*WAY then says so for the run).
  [[nodiscard]] host_result link_as(char const *name, naming_way *way);
  // Gives the unnamed file a hidden name. False with errno set; UNSUPPORTED in *HOW.
  [[nodiscard]] bool link_hidden(naming_way *way, name_source *names, host_result *how);

  // Renames the hidden file to NAME in its directory (straight from a private directory),
  // replacing what is there; the file is then placed and no longer this record's to
  // remove. False with errno set.
  [[nodiscard]] bool rename_to(char const *name);
  // Renames the hidden file to NAME in its directory (straight from a private directory)
  // unless NAME exists: DONE as rename_to, else FAILED with errno set (EEXIST when taken).
  [[nodiscard]] host_result rename_to_absent(char const *name);
  // Forgets the hidden name: the file there is no longer this record's (it may hold what
  // an exchange brought back, or be gone).
  void release_name();

  // Closes the descriptor. 0, or -1 with errno set; the file keeps its name, if any.
  [[nodiscard]] int close();
  // Opens the hidden file again, never through a link, for reading. False with errno set.
  [[nodiscard]] bool reopen();

  // Closes and removes the file and its private directory; nothing is left of them
  // afterwards. 0, or -1 with errno set when either could not be removed (errno 0 when the
  // directory's name holds another file now); what stays is no longer this record's.
  int discard();

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  bool unnamed() const { return fd_.valid() && name_ == nullptr; }
  // The hidden name inside the directory, or null.
  char const *hidden_name() const { return name_; }
  dir_ref const &dir() const { return dir_; }
  // Whether the file has a private directory still (made for it, or found not to be it,
  // and not yet removed or forgotten), that directory's descriptor, and its name joined to
  // the directory's as the caller named it (freed by the caller).
  bool in_private() const { return private_name_ != nullptr; }
  int private_fd() const { return private_.get(); }
  [[nodiscard]] char *private_path() const;
  // The hidden name joined to the directory's as the caller named it (never taken for an
  // option), for a program that needs a path; freed by the caller.
  [[nodiscard]] char *hidden_path() const;

  struct stat sb {}; // the new file, as its descriptor showed it when made

private:
  // Gives the file a hidden name through ATTEMPT(name), which makes it appear under that
  // name (true) or fails with errno set; a name taken already means another try.
  template <typename Attempt>
  [[nodiscard]] bool take_hidden_name(name_source *names, Attempt attempt);

  // The directory the file's name is in: the private one, else the destination's.
  int home() const { return private_.valid() ? private_.get() : dir_.fd(); }

  unique_fd fd_;
  dir_ref dir_;
  char *name_ = nullptr;         // owned
  unique_fd private_;            // the private directory, while the file is in it
  char *private_name_ = nullptr; // its name in DIR_, owned, until it is removed
  // Whether what the private directory's name held once opened was the directory made, and
  // which it was: what its name must still hold when it is removed.
  bool private_known_ = false;
  dev_t private_dev_ = 0;
  ino_t private_ino_ = 0;
};

// Whether a signal that would end the process is handled so that it first removes the
// hidden files of the placements under way. The one process-wide state of the engine: a
// handler reaches nothing else.
namespace pending_signals {
// How many hidden files can be armed at once; a run keeps no more pending than this.
inline constexpr size_t CAPACITY = 256;
// Installs the handlers, once per process; a signal ignored at the start stays ignored.
void install();
// The hidden file NAME in the directory open on DIR_FD is one to remove. Beyond CAPACITY
// files, or for a name longer than a directory entry, nothing is armed.
void arm(int dir_fd, char const *name);
// The hidden file NAME in DIR_FD is no longer to be removed.
void disarm(int dir_fd, char const *name);
// The directory NAME in the directory open on DIR_FD is to be removed too, after the
// files, if it is empty and looks_private; disarm_directory ends that.
void arm_directory(int dir_fd, char const *name);
// The armed directory is the one open on FD, found to be this run's (ST): what it holds
// goes too, through FD, and its name is removed only while it holds that directory.
void hold_directory(int fd, struct stat const &st);
// The armed directory's descriptor is about to be closed.
void close_directory();
void disarm_directory();
// The program PID works in the armed directory: it is killed and waited for first.
// Signals must be blocked from before the fork until this is armed.
void arm_child(pid_t pid);
void disarm_child();
// In a child forked to run a program: nothing armed is this process's to remove.
void leave_to_parent();

// Holds back, for as long as it lives, every signal the handlers catch (and one that would
// end the process by default), so that a step of several calls is seen by the handler, or
// ends the process, only before it or after it. Keeps errno.
class hold {
public:
  hold();
  ~hold();
  hold(hold const &) = delete;
  hold &operator=(hold const &) = delete;

private:
  sigset_t before_;
};
} // namespace pending_signals
