// The new file of a placement: made in its destination's directory, pinned by descriptor,
// either with no name at all or under a hidden name nobody can predict, and removed on every
// way out that does not put it in place. A hidden file that exists is removed by any signal
// that would end the process before it dies of it.
#pragma once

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

// The last component of DST_NAME, the name of the destination inside its directory.
char const *entry_name(char const *dst_name);

// How the creation of a new file ended.
enum class Created { YES, NO_UNNAMED, FAILED };

class new_file {
public:
  new_file() = default;
  ~new_file() { (void)discard(); }
  new_file(new_file const &) = delete;
  new_file &operator=(new_file const &) = delete;

  // Makes the file with no name in DIR, with MODE: NO_UNNAMED (nothing made) where the file
  // system makes no such files (DIR learns it); FAILED with errno set.
  [[nodiscard]] Created create_unnamed(dir_ref const &dir, mode_t mode);
  // Makes the file under a new hidden name in DIR, exclusively, never through a link, with
  // MODE. FAILED with errno set.
  [[nodiscard]] Created create_hidden(dir_ref const &dir, mode_t mode, name_source *names);

  // Gives the unnamed file the name NAME in its directory (absent, else FAILED with EEXIST);
  // UNSUPPORTED when this process has no way to (*WAY then says so for the run).
  [[nodiscard]] Host link_as(char const *name, Link_way *way);
  // Gives the unnamed file a hidden name. False with errno set; UNSUPPORTED in *HOW.
  [[nodiscard]] bool link_hidden(Link_way *way, name_source *names, Host *how);

  // Renames the hidden file to NAME in its directory, replacing what is there; the file is
  // then placed and no longer this record's to remove. False with errno set.
  [[nodiscard]] bool rename_to(char const *name);
  // Forgets the hidden name: the file there is no longer this record's (it may hold what
  // an exchange brought back, or be gone).
  void release_name();

  // Closes the descriptor. 0, or -1 with errno set; the file keeps its name, if any.
  [[nodiscard]] int close();
  // Opens the hidden file again, never through a link, for reading. False with errno set.
  [[nodiscard]] bool reopen();

  // Closes and removes the file; nothing is left of it afterwards. 0, or -1 with errno set
  // when the hidden name could not be removed.
  int discard();

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  bool unnamed() const { return fd_.valid() && name_ == nullptr; }
  // The hidden name inside the directory, or null.
  char const *hidden_name() const { return name_; }
  dir_ref const &dir() const { return dir_; }
  // The hidden name joined to the directory's as the caller named it (never taken for an
  // option), for a program that needs a path; freed by the caller.
  [[nodiscard]] char *hidden_path() const;

  struct stat sb {}; // the new file, as its descriptor showed it when made

private:
  // Gives the file a hidden name through ATTEMPT(name), which makes it appear under that
  // name (true) or fails with errno set; a name taken already means another try.
  template <typename Attempt>
  [[nodiscard]] bool take_hidden_name(name_source *names, Attempt attempt);

  unique_fd fd_;
  dir_ref dir_;
  char *name_ = nullptr; // owned
};

// Whether a signal that would end the process is handled so that it first removes the
// hidden file of the placement under way. The one process-wide state of the engine: a
// handler reaches nothing else.
namespace pending_signals {
// Installs the handlers, once per process; a signal ignored at the start stays ignored.
void install();
// The hidden file NAME in the directory open on DIR_FD is the one to remove.
void arm(int dir_fd, char const *name);
// No file is to be removed.
void disarm();
} // namespace pending_signals
