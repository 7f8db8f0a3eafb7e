// The directory form and the leading directories of -D.

#include "directories.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "copy.h"
#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "mkdir-p.h"
#include "place.h"
#include "quotearg.h"
#include "savewd.h"

namespace {

// Ancestors get this mode whatever -m says; the creation mask is 0.
constexpr mode_t ANCESTOR_MODE = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

void prog_fprintf(FILE *fp, char const *fmt, ...) __attribute__((format(printf, 2, 3)));

void prog_fprintf(FILE *fp, char const *fmt, ...) {
  fputs(program_name, fp);
  fputs(": ", fp);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(fp, fmt, ap);
  va_end(ap);
  putc('\n', fp);
}

void announce_mkdir(char const *dir, void *options) {
  auto const *req = static_cast<struct dir_request const *>(options);
  if (req->verbose)
    prog_fprintf(stdout, _("creating directory %s"), quote(dir));
}

int make_ancestor(char const *dir, char const *component, void *options) {
  int r = mkdir(component, ANCESTOR_MODE);
  if (r == 0)
    announce_mkdir(dir, options);
  return r;
}

// Whether the directory TO is to be placed in exists already, so that the walk would make
// nothing. TO is written to and restored.
bool leading_directory_exists(char *to) {
  size_t const len = dir_len(to);
  if (len == 0)
    return true; // no leading directory at all
  char const saved = to[len];
  to[len] = '\0';
  struct stat st;
  bool exists = stat(to, &st) == 0 && S_ISDIR(st.st_mode);
  to[len] = saved;
  return exists;
}

} // namespace

int process_dir(char *dir, struct savewd *wd, void *options) {
  auto const *req = static_cast<struct dir_request const *>(options);
  return make_dir_parents(dir, wd, make_ancestor, options, req->mode, announce_mkdir,
                          req->mode_bits, req->owner_id, req->group_id)
             ? EXIT_SUCCESS
             : EXIT_FAILURE;
}

bool install_file_in_file_parents(char const *from, char *to, struct cp_options const *x,
                                  struct copy_run *run) {
  // Most destinations go where others went before: one look spares the walk.
  if (leading_directory_exists(to))
    return install_file_in_file(from, to, x, run);

  bool save_working_directory = !(from[0] == '/' && to[0] == '/');
  int status = EXIT_SUCCESS;
  // Ancestors get the fixed mode and the process's own owner; only the announcement
  // depends on the run's options.
  struct dir_request ancestors = {ANCESTOR_MODE, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                                  x->verbose};

  struct savewd wd;
  savewd_init(&wd);
  if (!save_working_directory)
    savewd_finish(&wd);

  if (mkancesdirs(to, &wd, make_ancestor, &ancestors) == -1) {
    error(0, errno, _("cannot create directory %s"), to);
    status = EXIT_FAILURE;
  }

  if (save_working_directory) {
    int restore_result = savewd_restore(&wd, status);
    int restore_errno = errno;
    savewd_finish(&wd);
    if (EXIT_SUCCESS < restore_result)
      return false;
    if (restore_result < 0 && status == EXIT_SUCCESS) {
      error(0, restore_errno, _("cannot create directory %s"), to);
      return false;
    }
  }
  return status == EXIT_SUCCESS && install_file_in_file(from, to, x, run);
}
