// Placing one file: the optional comparison, the copy, the strip, the times, then the owner,
// group and mode asked for.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

struct cp_options;

// What every placed file of a run must become; filled once by the front end.
struct place_request {
  struct cp_options const *x; // the copy engine's options: backups, -p, -v, destination set
  mode_t mode;                // exact permission bits of each file, special bits included
  uid_t owner_id;             // owner to give, or -1 to leave the process's own
  gid_t group_id;             // group to give, or -1 to leave the process's own
  char const *strip_program;  // run on each copy when strip_files
  bool strip_files;           // -s
  bool copy_only_if_needed;   // -C: leave a destination that already matches alone
};

// Places FROM under the full destination name TO. True when every step succeeded; false
// after the failing step reported why on standard error.
bool install_file_in_file(char const *from, char const *to, struct place_request const *req);

// Places FROM in the directory TO_DIR under FROM's last name component.
bool install_file_in_dir(char const *from, char const *to_dir, struct place_request const *req);

// True when INPUT has a bit beyond the file type and the nine permission bits: a special
// bit or one above the type.
bool extra_mode(mode_t input);
