// The directory form and the leading directories of -D.

#include "directories.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "batch.h"
#include "copy.h"
#include "diagnostics.h"
#include "durability.h"
#include "filename.h"
#include "gettext.h"
#include "host.h"
#include "manifest.h"
#include "mkdir-p.h"
#include "place.h"
#include "quotearg.h"
#include "reports.h"
#include "safe-io.h"
#include "xalloc.h"

namespace {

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

// Announces the directory DIR, just made, and records it when it is an ancestor: the
// operand itself is recorded once it has its attributes.
void announce_mkdir(char const *dir, void const *options) {
  auto const *req = static_cast<struct dir_request const *>(options);
  if (req->verbose)
    prog_fprintf(stdout, _("creating directory %s"), quote(dir));
  // A directory that cannot be looked at fails its operand at the next step that needs it.
  if (req->manifest != nullptr && (req->operand_len == 0 || strlen(dir) < req->operand_len))
    (void)manifest_add_named(req->manifest, AT_FDCWD, dir, dir, entry_kind::ANCESTOR);
}

// Walks the leading directories of TO from the working directory, making each one that is
// missing, and returns a descriptor of the last one: the destination is placed through it,
// so a link in the path swapped once the walk has passed cannot send the file elsewhere.
// Returns -1 with errno when an ancestor cannot be made or entered, TO then cut after it;
// AT_FDCWD when TO has no leading directory but ".".
int walk_leading_directories(char *to, dir_request const *ancestors) {
  char *last;
  return walk_ancestors(to, &last, announce_mkdir, ancestors);
}

// A descriptor on the file system where the directory DIR, named from the working
// directory, is or is about to be made: DIR itself, else its nearest ancestor that can be
// opened, as every ancestor a walk makes is made there. -1 with errno when none can be.
int open_file_system_of(char const *dir) {
  char *name = xstrdup(dir);
  int fd;
  for (;;) {
    fd = open_safer(name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (0 <= fd)
      break;
    size_t const len = dir_len(name);
    if (len == 0) {
      if (strcmp(name, ".") == 0)
        break;
      strcpy(name, ".");
    } else if (name[len] == '\0') {
      break; // the root
    } else {
      name[len] = '\0';
    }
  }
  int const saved_errno = errno;
  free(name);
  errno = saved_errno;
  return fd;
}

} // namespace

dir_syncs::~dir_syncs() {
  for (size_t i = 0; i < n_file_systems; i++)
    close(file_systems[i].fd);
  free(file_systems);
  free(operands);
}

int sync_dir_operands(struct dir_syncs *syncs) {
  int status = EXIT_SUCCESS;
  for (size_t i = 0; i < syncs->n_file_systems; i++) {
    int const err = sync_file_system_of(syncs->file_systems[i].fd);
    if (err == 0)
      continue;
    status = EXIT_FAILURE;
    for (size_t j = 0; j < syncs->n_operands; j++)
      if (syncs->operands[j].dev == syncs->file_systems[i].dev)
        report_cannot_sync(err, syncs->operands[j].name);
  }
  return status;
}

namespace {

// Notes that the operand DIR is on the file system open on FS (which SYNCS then owns,
// unless it knows that file system already).
void note_operand(struct dir_syncs *syncs, char const *dir, dev_t dev, unique_fd fs) {
  bool known = false;
  for (size_t i = 0; i < syncs->n_file_systems && !known; i++)
    known = syncs->file_systems[i].dev == dev;
  if (!known) {
    syncs->file_systems = static_cast<dir_syncs::file_system *>(
        xnrealloc(syncs->file_systems, syncs->n_file_systems + 1, sizeof *syncs->file_systems));
    syncs->file_systems[syncs->n_file_systems++] = {dev, fs.release()};
  }
  if (syncs->n_operands == syncs->operands_room) {
    syncs->operands_room = syncs->operands_room * 2 + 8;
    syncs->operands = static_cast<dir_syncs::operand *>(
        xnrealloc(syncs->operands, syncs->operands_room, sizeof *syncs->operands));
  }
  syncs->operands[syncs->n_operands++] = {dir, dev};
}

} // namespace

namespace {

// Creates the operand DIR as BASE asks; its exit status.
int process_dir(char *dir, struct dir_request const *base) {
  struct dir_request request = *base;
  struct dir_request const *req = &request;
  request.operand_len = strlen(dir);
  if (req->manifest != nullptr && !manifest_covers(req->manifest, dir))
    return EXIT_FAILURE;
  // The file system is found before the walk, which may make every directory of the name.
  unique_fd fs(req->syncs != nullptr ? open_file_system_of(dir) : -1);
  if (req->syncs != nullptr && !fs.valid()) {
    report_cannot_sync(errno, dir);
    return EXIT_FAILURE;
  }
  struct dir_spec const spec = {req->mode,     req->mode_bits, req->owner_id,
                                req->group_id, announce_mkdir, req};
  if (!make_dir_parents(dir, spec, req->memory))
    return EXIT_FAILURE;
  // The operand is finished: it exists with its owner and mode.
  if (req->manifest != nullptr &&
      !manifest_add_named(req->manifest, AT_FDCWD, dir, dir, entry_kind::DIRECTORY))
    return EXIT_FAILURE;
  if (req->syncs == nullptr)
    return EXIT_SUCCESS;
  struct stat st;
  if (fstat(fs.get(), &st) != 0) {
    report_cannot_sync(errno, dir);
    return EXIT_FAILURE;
  }
  note_operand(req->syncs, dir, st.st_dev, std::move(fs));
  return EXIT_SUCCESS;
}

} // namespace

int process_dirs(int n_files, char **files, struct dir_request const *req) {
  int status = EXIT_SUCCESS;
  for (int i = 0; i < n_files; i++)
    status = std::max(status, process_dir(files[i], req));
  return status;
}

bool install_file_in_file_parents(char const *from, char *to, struct cp_options const *x,
                                  struct copy_run *run) {
  if (!recordable(to, run))
    return false;
  // Most destinations go where others went before: a directory that opens spares the walk.
  if (pin_directory(&run->dir, to))
    return install_file_in_file(from, to, x, run);

  // Ancestors get the fixed mode and the process's own owner; only the announcement
  // depends on the run's options.
  struct dir_request ancestors = {
      ANCESTOR_MODE, 0,       static_cast<uid_t>(-1), static_cast<gid_t>(-1), x->verbose,
      nullptr,       nullptr, run->manifest};
  int const fd = walk_leading_directories(to, &ancestors);
  if (fd == -1) {
    report_cannot_create_directory(errno, to);
    return false;
  }
  // The leading directories are finished: the destination goes into the last of them.
  if (fd != AT_FDCWD)
    adopt_directory(&run->dir, to, fd);
  if (!install_file_in_file(from, to, x, run))
    return false;
  // The placement synced the file and its directory; the directories made above it are
  // synced with the rest of their file system.
  if (!x->sync)
    return true;
  int const err = sync_file_system_of(run->dir.fd());
  if (err == 0)
    return true;
  report_cannot_sync(err, to);
  return false;
}

bool install_files_in_new_dir(int n_files, char *const *files, char const *dir,
                              struct cp_options const *x, struct copy_run *run) {
  if (!recordable(dir, run))
    return false;
  // The leading directories of a name inside DIR are DIR and its ancestors; every source's
  // destination has the same directory part, so the one pinned here serves them all.
  char *inside = file_name_concat(dir, "x", nullptr);
  struct dir_request ancestors = {
      ANCESTOR_MODE, 0,       static_cast<uid_t>(-1), static_cast<gid_t>(-1), x->verbose,
      nullptr,       nullptr, run->manifest};
  int const fd = walk_leading_directories(inside, &ancestors);
  if (fd == -1) {
    report_cannot_create_directory(errno, inside);
    free(inside);
    return false;
  }
  dir_ref made;
  if (fd != AT_FDCWD) {
    adopt_directory(&run->dir, inside, fd);
    made = run->dir;
  }
  free(inside);
  if (!install_files_in_dir(n_files, files, dir, x, run))
    return false;
  // The placements synced their files and DIR's entries; the directories made above DIR
  // are synced with the rest of their file system.
  if (!x->sync || !made)
    return true;
  int const err = sync_file_system_of(made.fd());
  if (err == 0)
    return true;
  report_cannot_sync(err, dir);
  return false;
}
