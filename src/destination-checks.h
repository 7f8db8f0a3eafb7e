// The checks of a destination before anything is copied: whether the file under the
// destination name may be replaced by a copy of the source (the same-file refusals, files
// this run made, directories), and the backup name it would get.
#pragma once

struct cp_options;
struct copy_run;
struct pending_file;

// How the look at a destination ended.
enum class destination_state {
  ABSENT,      // nothing under the name
  REPLACEABLE, // a file that may be replaced: P->replaces set, P->backup named if wanted
  REFUSED,     // reported why not
};

// Looks at P->dst_name in its directory, pinned in RUN->dir by this look (a directory that
// does not exist is left for the creation of the new file to report), for the source
// P->src_name of status P->src_sb.
[[nodiscard]] destination_state check_destination(struct pending_file *p,
                                                  struct cp_options const *x, struct copy_run *run);
