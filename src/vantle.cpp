// vantle: copy files into place and give them exactly the owner, group and mode asked for.

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupfile.h"
#include "copy.h"
#include "diagnostics.h"
#include "directories.h"
#include "durability.h"
#include "filename.h"
#include "gettext.h"
#include "help.h"
#include "modechange.h"
#include "permissions.h"
#include "place.h"
#include "quotearg.h"
#include "savewd.h"
#include "setlocale-used.h"
#include "version-config.h"
#include "xalloc.h"
#include "xstrtoul.h"

namespace {

constexpr mode_t DEFAULT_MODE = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

enum {
  // The first values beyond the single-byte characters, on either side.
  PRESERVE_CONTEXT_OPTION = 128,
  STRIP_PROGRAM_OPTION = 129,
  SYNC_OPTION = 130,
  GETOPT_HELP_CHAR = -130,
  GETOPT_VERSION_CHAR = -131,
};

constexpr struct option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, PRESERVE_CONTEXT_OPTION},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, STRIP_PROGRAM_OPTION},
    {"suffix", required_argument, nullptr, 'S'},
    {"sync", no_argument, nullptr, SYNC_OPTION},
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, GETOPT_HELP_CHAR},
    {"version", no_argument, nullptr, GETOPT_VERSION_CHAR},
    {nullptr, 0, nullptr, 0},
};

// Resolves the -o and -g arguments: a user or group name first, else a number. An
// argument that is neither ends the run.
void get_ids(char const *owner_name, char const *group_name, uid_t *owner_id, gid_t *group_id) {
  if (owner_name == nullptr) {
    *owner_id = static_cast<uid_t>(-1);
  } else {
    struct passwd *pw = getpwnam(owner_name);
    if (pw != nullptr) {
      *owner_id = pw->pw_uid;
    } else {
      unsigned long tmp;
      // The all-ones ID means "leave unchanged", so no real owner can have it.
      if (xstrtoul(owner_name, nullptr, 0, &tmp, nullptr) != LONGINT_OK ||
          tmp >= static_cast<uid_t>(-1))
        error(EXIT_FAILURE, 0, _("invalid user %s"), quote(owner_name));
      *owner_id = static_cast<uid_t>(tmp);
    }
    endpwent();
  }

  if (group_name == nullptr) {
    *group_id = static_cast<gid_t>(-1);
  } else {
    struct group *gr = getgrnam(group_name);
    if (gr != nullptr) {
      *group_id = gr->gr_gid;
    } else {
      unsigned long tmp;
      if (xstrtoul(group_name, nullptr, 0, &tmp, nullptr) != LONGINT_OK ||
          tmp >= static_cast<gid_t>(-1))
        error(EXIT_FAILURE, 0, _("invalid group %s"), quote(group_name));
      *group_id = static_cast<gid_t>(tmp);
    }
    endgrent();
  }
}

constexpr char SHORT_OPTIONS[] = "bcCsDdg:m:o:pt:TvS:Z";

// Whether the option parser will parse ARGV without a diagnostic of its own, tried on a
// copy of the argument list, which the parser reorders.
bool options_are_silent(int argc, char **argv) {
  char **copy = static_cast<char **>(xnmalloc(argc + 1, sizeof *argv));
  memcpy(copy, argv, (argc + 1) * sizeof *argv);
  opterr = 0;
  bool silent = true;
  int c;
  while ((c = getopt_long(argc, copy, SHORT_OPTIONS, long_options, nullptr)) != -1)
    if (c == '?')
      silent = false;
  opterr = 1;
  free(copy);
  return silent;
}

void usage_failure() {
  usage(EXIT_FAILURE);
}

bool target_directory_operand(char const *file) {
  char const *b = last_component(file);
  size_t blen = strlen(b);
  bool looks_like_a_dir = (blen == 0 || b[blen - 1] == '/');
  struct stat st;
  int err = (stat(file, &st) == 0 ? 0 : errno);
  bool is_a_dir = !err && S_ISDIR(st.st_mode);
  if (err && err != ENOENT)
    error(EXIT_FAILURE, err, _("failed to access %s"), quote(file));
  if (looks_like_a_dir && !is_a_dir)
    error(EXIT_FAILURE, err, _("target %s is not a directory"), quote(file));
  return is_a_dir;
}

} // namespace

int main(int argc, char **argv) {
  int exit_status = EXIT_SUCCESS;
  char const *specified_mode = nullptr;
  bool make_backups = false;
  char const *backup_suffix_string;
  char const *version_control_string = nullptr;
  bool mkdir_and_install = false;
  struct cp_options x;
  char const *target_directory = nullptr;
  bool no_target_directory = false;
  bool strip_program_specified = false;
  char const *owner_name;
  char const *group_name;
  bool dir_arg;
  bool copy_only_if_needed = false;
  mode_t dir_mode = DEFAULT_MODE;
  mode_t dir_mode_bits = CHMOD_MODE_BITS;
  struct place_request req = {&x, DEFAULT_MODE, 0, 0, "strip", false, false};
  struct durability_request durable;

  set_program_name(argv[0]);
  // The locale is loaded by the first text that needs it (use_locale), and then only the
  // character types and the messages: a run that prints nothing reads no locale file. The
  // option parser's own diagnostics are the one text it cannot see coming.
  setlocale_deferred();
  if (!options_are_silent(argc, argv))
    use_locale();
  bindtextdomain(TEXT_DOMAIN, LOCALEDIR);
  textdomain(TEXT_DOMAIN);

  atexit(close_stdin);

  cp_option_init(&x);

  owner_name = nullptr;
  group_name = nullptr;
  req.strip_files = false;
  dir_arg = false;
  umask(0);

  backup_suffix_string = getenv("SIMPLE_BACKUP_SUFFIX");
  argmatch_die = usage_failure;

  int optc;
  // The parser starts afresh after the trial of options_are_silent.
  optind = 0;
  while ((optc = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
    switch (optc) {
    case 'b':
      make_backups = true;
      if (optarg)
        version_control_string = optarg;
      break;
    case 'c':
      break;
    case 'C':
      copy_only_if_needed = true;
      break;
    case 's':
      req.strip_files = true;
      // A SIGCHLD ignored by our parent would make waiting for the strip child fail.
      signal(SIGCHLD, SIG_DFL);
      break;
    case STRIP_PROGRAM_OPTION:
      req.strip_program = xstrdup(optarg);
      strip_program_specified = true;
      break;
    case 'd':
      dir_arg = true;
      break;
    case 'D':
      mkdir_and_install = true;
      break;
    case 'v':
      x.verbose = true;
      break;
    case 'g':
      group_name = optarg;
      break;
    case 'm':
      specified_mode = optarg;
      break;
    case 'o':
      owner_name = optarg;
      break;
    case 'p':
      x.preserve_timestamps = true;
      break;
    case 'S':
      make_backups = true;
      backup_suffix_string = optarg;
      break;
    case SYNC_OPTION:
      durable.sync = true;
      break;
    case 't': {
      if (target_directory)
        error(EXIT_FAILURE, 0, _("multiple target directories specified"));
      struct stat st;
      if (stat(optarg, &st) != 0)
        error(EXIT_FAILURE, errno, _("failed to access %s"), quote(optarg));
      if (!S_ISDIR(st.st_mode))
        error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(optarg));
      target_directory = optarg;
      break;
    }
    case 'T':
      no_target_directory = true;
      break;
    case PRESERVE_CONTEXT_OPTION:
      error(0, 0, _("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
      break;
    case 'Z':
      if (optarg)
        error(0, 0, _("warning: ignoring --context; it requires an SELinux-enabled kernel"));
      break;
    case GETOPT_HELP_CHAR:
      usage(EXIT_SUCCESS);
    case GETOPT_VERSION_CHAR:
      emit_version();
      exit(EXIT_SUCCESS);
    default:
      usage(EXIT_FAILURE);
    }
  }

  if (dir_arg && req.strip_files)
    error(EXIT_FAILURE, 0, _("the strip option may not be used when installing a directory"));
  if (dir_arg && target_directory)
    error(EXIT_FAILURE, 0, _("target directory not allowed when installing a directory"));

  if (backup_suffix_string)
    simple_backup_suffix = xstrdup(backup_suffix_string);

  x.backup_type =
      make_backups ? xget_version(_("backup type"), version_control_string) : no_backups;

  int n_files = argc - optind;
  char **file = argv + optind;

  int const min_files = dir_arg || target_directory ? 1 : 2;
  if (n_files < min_files) {
    if (n_files <= 0)
      error(0, 0, _("missing file operand"));
    else
      error(0, 0, _("missing destination file operand after %s"), quote(file[0]));
    usage(EXIT_FAILURE);
  }

  if (no_target_directory) {
    if (target_directory)
      error(EXIT_FAILURE, 0,
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (2 < n_files) {
      error(0, 0, _("extra operand %s"), quote(file[2]));
      usage(EXIT_FAILURE);
    }
  } else if (!(dir_arg || target_directory)) {
    if (2 <= n_files && target_directory_operand(file[n_files - 1]))
      target_directory = file[--n_files];
    else if (2 < n_files)
      error(EXIT_FAILURE, 0, _("target %s is not a directory"), quote(file[n_files - 1]));
  }

  if (specified_mode) {
    struct mode_change *change = mode_compile(specified_mode);
    if (!change)
      error(EXIT_FAILURE, 0, _("invalid mode %s"), quote(specified_mode));
    req.mode = mode_adjust(0, false, 0, change, nullptr);
    dir_mode = mode_adjust(0, true, 0, change, &dir_mode_bits);
    free(change);
  }

  if (strip_program_specified && !req.strip_files)
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));

  if (copy_only_if_needed && x.preserve_timestamps) {
    error(0, 0, _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
    usage(EXIT_FAILURE);
  }

  if (copy_only_if_needed && req.strip_files) {
    error(0, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    usage(EXIT_FAILURE);
  }

  if (copy_only_if_needed && extra_mode(req.mode))
    error(0, 0,
          _("the --compare (-C) option is ignored when you specify a mode with non-permission "
            "bits"));

  // New files that nobody can reach before they are placed are made with their final
  // permission bits; the strip program needs a name to work on.
  x.mode = req.mode & S_IRWXUGO;
  x.name_while_pending = req.strip_files;

  get_ids(owner_name, group_name, &req.owner_id, &req.group_id);
  req.copy_only_if_needed = copy_only_if_needed;

  if (dir_arg) {
    struct dir_request dirs = {dir_mode, dir_mode_bits, req.owner_id, req.group_id, x.verbose};
    exit_status = savewd_process_files(n_files, file, process_dir, &dirs);
  } else if (!target_directory) {
    if (!(mkdir_and_install ? install_file_in_file_parents(file[0], file[1], &req)
                            : install_file_in_file(file[0], file[1], &req)))
      exit_status = EXIT_FAILURE;
  } else {
    dest_info_init(&x);
    for (int i = 0; i < n_files; i++)
      if (!install_file_in_dir(file[i], target_directory, &req))
        exit_status = EXIT_FAILURE;
  }

  exit(exit_status);
}
