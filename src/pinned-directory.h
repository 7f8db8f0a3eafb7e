// The directories destinations are placed in: each opened once as the caller named it,
// pinned by descriptor, and shared by the run's cache and the new files made in it.
#pragma once

#include <cstddef>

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
