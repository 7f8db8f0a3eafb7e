// The new file of a placement: made in its destination's directory, pinned by descriptor,
// either with no name at all or under a hidden name nobody can predict, and removed on every
// way out that does not put it in place. A hidden file that exists is removed by any signal
// that would end the process before it dies of it.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "hidden-name.h"
#include "host.h"
#include "pinned-directory.h"
#include "safe-io.h"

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

  struct stat sb {}; // the new file, as its descriptor showed it when made, or as the strip
                     // program left it

private:
  // Gives the file a hidden name in its home through ATTEMPT(name), which makes it appear
  // under that name (true) or fails with errno set; a name taken already means another try.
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
