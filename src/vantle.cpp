// vantle: copy files into place and give them exactly the owner, group and mode asked for.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backupfile.h"
#include "batch.h"
#include "comparison.h"
#include "copy.h"
#include "diagnostics.h"
#include "directories.h"
#include "filename.h"
#include "gettext.h"
#include "help.h"
#include "manifest.h"
#include "mkdir-p.h"
#include "modechange.h"
#include "permissions.h"
#include "place.h"
#include "quotearg.h"
#include "setlocale-used.h"
#include "strip-program.h"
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
  MANIFEST_OPTION = 131,
  MANIFEST_ROOT_OPTION = 132,
  UNPRIVILEGED_OPTION = 133,
  GETOPT_HELP_CHAR = -130,
  GETOPT_VERSION_CHAR = -131,
};

constexpr struct option long_options[] = {
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"context", optional_argument, nullptr, 'Z'},
    {"directory", no_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"manifest", required_argument, nullptr, MANIFEST_OPTION},
    {"manifest-root", required_argument, nullptr, MANIFEST_ROOT_OPTION},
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
    {"unprivileged", no_argument, nullptr, UNPRIVILEGED_OPTION},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, GETOPT_HELP_CHAR},
    {"version", no_argument, nullptr, GETOPT_VERSION_CHAR},
    {nullptr, 0, nullptr, 0},
};

// What tells an owner from a group in the resolution of -o and -g.
struct id_kind {
  bool (*find)(char const *name, unsigned long *id); // the ID of the account NAME, if any
  void (*done)();                                    // closes the account database
  char const *invalid;                               // the report of an unusable argument
};

bool find_user(char const *name, unsigned long *id) {
  struct passwd const *pw = getpwnam(name);
  if (pw != nullptr)
    *id = pw->pw_uid;
  return pw != nullptr;
}

bool find_group(char const *name, unsigned long *id) {
  struct group const *gr = getgrnam(name);
  if (gr != nullptr)
    *id = gr->gr_gid;
  return gr != nullptr;
}

constexpr id_kind users = {find_user, endpwent,
                           // xgettext:c-format
                           N_("invalid user %s")};
constexpr id_kind groups = {find_group, endgrent,
                            // xgettext:c-format
                            N_("invalid group %s")};

// Reads TEXT as an ID when it is a whole number and nothing else: an optional plus sign,
// then digits to the last byte, in decimal, octal after "0" or hexadecimal after "0x". A
// name the database lacks that merely starts with digits ("0abc", "12junk") is no ID:
// taking its leading digits would give the file to somebody else.
bool parse_id(char const *text, unsigned long *id) {
  char const *digits = text[0] == '+' ? text + 1 : text;
  if (!('0' <= digits[0] && digits[0] <= '9'))
    return false;
  char *end;
  unsigned long value;
  if (xstrtoul(text, &end, 0, &value, nullptr) != LONGINT_OK || *end != '\0')
    return false;
  // The all-ones ID means "leave unchanged", so no real owner or group can have it.
  static_assert(sizeof(uid_t) == sizeof(gid_t));
  if (value >= static_cast<uid_t>(-1))
    return false;
  *id = value;
  return true;
}

// Resolves an -o or -g argument: an account name first, else a whole number; null gives
// the all-ones ID (leave unchanged). An argument that is neither ends the run.
unsigned long resolve_id(char const *arg, id_kind const &kind) {
  if (arg == nullptr)
    return static_cast<uid_t>(-1);
  unsigned long id;
  bool const found = kind.find(arg, &id);
  kind.done();
  if (!found && !parse_id(arg, &id))
    error(EXIT_FAILURE, 0, _(kind.invalid), quote(arg));
  return id;
}

void get_ids(char const *owner_name, char const *group_name, uid_t *owner_id, gid_t *group_id) {
  *owner_id = static_cast<uid_t>(resolve_id(owner_name, users));
  *group_id = static_cast<gid_t>(resolve_id(group_name, groups));
}

// What an unprivileged run records for an -o or -g argument ARG: what a run as root would
// have given, root where none is asked. A name this system knows is recorded with its ID, a
// number alone, and a name it does not know as it is: the system that unpacks the archive
// may know it.
recorded_id asked_id(char const *arg, id_kind const &kind) {
  if (arg == nullptr)
    return {"root", true, 0};
  unsigned long id;
  bool const found = kind.find(arg, &id);
  kind.done();
  if (found)
    return {arg, true, id};
  if (parse_id(arg, &id))
    return {nullptr, true, id};
  return {arg, false, 0};
}

constexpr char SHORT_OPTIONS[] = "bcCsDdg:m:o:pt:TvS:Z";

// What a trial of the option parser on ARGV tells before the options are read.
struct option_preview {
  bool silent = true;             // the parser prints no diagnostic of its own
  bool mkdir_and_install = false; // -D is given, wherever it stands
};

// Tries the option parser on a copy of the argument list, which the parser reorders.
option_preview preview_options(int argc, char **argv) {
  char **copy = static_cast<char **>(xnmalloc(argc + 1, sizeof *argv));
  memcpy(copy, argv, (argc + 1) * sizeof *argv);
  opterr = 0;
  option_preview preview;
  int c;
  while ((c = getopt_long(argc, copy, SHORT_OPTIONS, long_options, nullptr)) != -1) {
    if (c == '?')
      preview.silent = false;
    else if (c == 'D')
      preview.mkdir_and_install = true;
  }
  opterr = 1;
  free(copy);
  return preview;
}

void usage_failure() {
  usage(EXIT_FAILURE);
}

// What the command line says, as read; checked by check_options before anything runs.
struct command {
  char const *specified_mode = nullptr;
  bool make_backups = false;
  char const *backup_suffix_string = nullptr;
  char const *version_control_string = nullptr;
  bool mkdir_and_install = false;
  char const *target_directory = nullptr;
  bool target_directory_missing = false; // absent when checked, to be made under -D
  bool no_target_directory = false;
  char const *strip_program = "strip";
  bool strip_program_specified = false;
  bool strip_files = false;
  char const *owner_name = nullptr;
  char const *group_name = nullptr;
  bool dir_arg = false;
  bool copy_only_if_needed = false;
  bool preserve_timestamps = false;
  bool verbose = false;
  bool sync = false;
  char const *manifest = nullptr;
  char const *manifest_root = nullptr;
  bool unprivileged = false;
  int n_files = 0;
  char **file = nullptr;
};

// "failed to access NAME": the target directory NAME cannot be looked at. Ends the run.
void fail_to_access(int err, char const *name) {
  error(EXIT_FAILURE, err, _("failed to access %s"), quote(name));
}

// "target NAME is not a directory". Ends the run.
void fail_not_a_directory(int err, char const *name) {
  error(EXIT_FAILURE, err, _("target %s is not a directory"), quote(name));
}

// Reads the options of ARGV into *CMD; --help, --version and a misuse end the process.
// *CMD's mkdir_and_install is already set when -D is given anywhere on the command line, so
// that a -t before it is checked as -D asks.
void parse_options(int argc, char **argv, struct command *cmd) {
  cmd->backup_suffix_string = getenv("SIMPLE_BACKUP_SUFFIX");
  int optc;
  // The parser starts afresh after the trial of preview_options.
  optind = 0;
  while ((optc = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr)) != -1) {
    switch (optc) {
    case 'b':
      cmd->make_backups = true;
      if (optarg)
        cmd->version_control_string = optarg;
      break;
    case 'c':
      break;
    case 'C':
      cmd->copy_only_if_needed = true;
      break;
    case 's':
      cmd->strip_files = true;
      // A SIGCHLD ignored by our parent would make waiting for the strip child fail.
      signal(SIGCHLD, SIG_DFL);
      break;
    case STRIP_PROGRAM_OPTION:
      cmd->strip_program = xstrdup(optarg);
      cmd->strip_program_specified = true;
      break;
    case 'd':
      cmd->dir_arg = true;
      break;
    case 'D':
      cmd->mkdir_and_install = true;
      break;
    case 'v':
      cmd->verbose = true;
      break;
    case 'g':
      cmd->group_name = optarg;
      break;
    case 'm':
      cmd->specified_mode = optarg;
      break;
    case 'o':
      cmd->owner_name = optarg;
      break;
    case 'p':
      cmd->preserve_timestamps = true;
      break;
    case 'S':
      cmd->make_backups = true;
      cmd->backup_suffix_string = optarg;
      break;
    case 't': {
      if (cmd->target_directory)
        error(EXIT_FAILURE, 0, _("multiple target directories specified"));
      struct stat st;
      if (stat(optarg, &st) != 0) {
        // -D makes a missing directory with its ancestors, once every check has passed.
        if (!(errno == ENOENT && cmd->mkdir_and_install && optarg[0] != '\0'))
          fail_to_access(errno, optarg);
        cmd->target_directory_missing = true;
      } else if (!S_ISDIR(st.st_mode)) {
        fail_not_a_directory(0, optarg);
      }
      cmd->target_directory = optarg;
      break;
    }
    case 'T':
      cmd->no_target_directory = true;
      break;
    case SYNC_OPTION:
      cmd->sync = true;
      break;
    case MANIFEST_OPTION:
      cmd->manifest = optarg;
      break;
    case MANIFEST_ROOT_OPTION:
      cmd->manifest_root = optarg;
      break;
    case UNPRIVILEGED_OPTION:
      cmd->unprivileged = true;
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
  cmd->n_files = argc - optind;
  cmd->file = argv + optind;
}

// How a refused combination of options ends the run.
enum class refusal { FATAL, USAGE };

// Options that may not be given together, in the order they are checked.
struct conflict {
  bool (*applies)(struct command const &);
  char const *message;
  refusal ends; // how the run ends when it applies
};

constexpr conflict EARLY_CONFLICTS[] = {
    {[](command const &c) { return c.dir_arg && c.strip_files; },
     N_("the strip option may not be used when installing a directory"), refusal::FATAL},
    {[](command const &c) { return c.dir_arg && c.target_directory != nullptr; },
     N_("target directory not allowed when installing a directory"), refusal::FATAL},
};

constexpr conflict LATE_CONFLICTS[] = {
    {[](command const &c) { return c.copy_only_if_needed && c.preserve_timestamps; },
     N_("options --compare (-C) and --preserve-timestamps are mutually exclusive"), refusal::USAGE},
    {[](command const &c) { return c.copy_only_if_needed && c.strip_files; },
     N_("options --compare (-C) and --strip are mutually exclusive"), refusal::USAGE},
};

void refuse_conflicts(struct command const &cmd, conflict const *table, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!table[i].applies(cmd))
      continue;
    if (table[i].ends == refusal::FATAL)
      error(EXIT_FAILURE, 0, "%s", _(table[i].message));
    error(0, 0, "%s", _(table[i].message));
    usage(EXIT_FAILURE);
  }
}

bool target_directory_operand(char const *file) {
  char const *b = last_component(file);
  size_t blen = strlen(b);
  bool looks_like_a_dir = (blen == 0 || b[blen - 1] == '/');
  struct stat st;
  int err = (stat(file, &st) == 0 ? 0 : errno);
  bool is_a_dir = !err && S_ISDIR(st.st_mode);
  if (err && err != ENOENT)
    fail_to_access(err, file);
  if (looks_like_a_dir && !is_a_dir)
    fail_not_a_directory(err, file);
  return is_a_dir;
}

// What a run does, checked and resolved from the command line.
struct run_plan {
  struct cp_options x;
  struct strip_command strip; // the strip program as found, when files are stripped
  mode_t dir_mode = DEFAULT_MODE;
  mode_t dir_mode_bits = CHMOD_MODE_BITS;
  struct manifest *manifest = nullptr; // null without --manifest
};

// Runs every check of the command line in its fixed order and fills *PLAN; a refused
// command line ends the process. Nothing touches the file system but the look at the
// target directory.
void check_options(struct command *cmd, struct run_plan *plan) {
  struct cp_options &x = plan->x;
  refuse_conflicts(*cmd, EARLY_CONFLICTS, std::size(EARLY_CONFLICTS));

  if (cmd->backup_suffix_string)
    x.backup_suffix = cmd->backup_suffix_string;

  x.backup_type = cmd->make_backups
                      ? xget_version(_("backup type"), cmd->version_control_string, usage_failure)
                      : no_backups;

  int const min_files = cmd->dir_arg || cmd->target_directory ? 1 : 2;
  if (cmd->n_files < min_files) {
    if (cmd->n_files <= 0)
      error(0, 0, _("missing file operand"));
    else
      error(0, 0, _("missing destination file operand after %s"), quote(cmd->file[0]));
    usage(EXIT_FAILURE);
  }

  if (cmd->no_target_directory) {
    if (cmd->target_directory)
      error(EXIT_FAILURE, 0,
            _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (2 < cmd->n_files) {
      error(0, 0, _("extra operand %s"), quote(cmd->file[2]));
      usage(EXIT_FAILURE);
    }
  } else if (!(cmd->dir_arg || cmd->target_directory)) {
    if (2 <= cmd->n_files && target_directory_operand(cmd->file[cmd->n_files - 1]))
      cmd->target_directory = cmd->file[--cmd->n_files];
    else if (2 < cmd->n_files)
      fail_not_a_directory(0, cmd->file[cmd->n_files - 1]);
  }

  x.mode = DEFAULT_MODE;
  if (cmd->specified_mode) {
    struct mode_change *change = mode_compile(cmd->specified_mode);
    if (!change)
      error(EXIT_FAILURE, 0, _("invalid mode %s"), quote(cmd->specified_mode));
    x.mode = mode_adjust(0, false, 0, change, nullptr);
    plan->dir_mode = mode_adjust(0, true, 0, change, &plan->dir_mode_bits);
    free(change);
  }

  if (cmd->strip_program_specified && !cmd->strip_files)
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));

  refuse_conflicts(*cmd, LATE_CONFLICTS, std::size(LATE_CONFLICTS));

  if (cmd->manifest_root && !cmd->manifest)
    error(0, 0, _("WARNING: ignoring --manifest-root option as --manifest was not specified"));

  // An unprivileged run compares the bits it gives, which leave the special ones out.
  if (cmd->copy_only_if_needed && extra_mode(x.mode) && !cmd->unprivileged)
    error(0, 0,
          _("the --compare (-C) option is ignored when you specify a mode with non-permission "
            "bits"));

  x.strip_program = cmd->strip_files ? cmd->strip_program : nullptr;
  x.preserve_timestamps = cmd->preserve_timestamps;
  x.copy_only_if_needed = cmd->copy_only_if_needed;
  x.verbose = cmd->verbose;
  x.sync = cmd->sync;
  if (!cmd->unprivileged) {
    get_ids(cmd->owner_name, cmd->group_name, &x.owner_id, &x.group_id);
    return;
  }
  // Owners and special bits are recorded, not given: the staged file is the caller's, with
  // the permission bits alone.
  if (plan->manifest != nullptr) {
    asked_attributes &a = plan->manifest->asked;
    a.owner = asked_id(cmd->owner_name, users);
    a.group = asked_id(cmd->group_name, groups);
    a.file_mode = x.mode;
    a.dir_mode = plan->dir_mode;
    a.dir_mode_bits = plan->dir_mode_bits;
    plan->manifest->unprivileged = true;
  }
  x.owner_id = static_cast<uid_t>(-1);
  x.group_id = static_cast<gid_t>(-1);
  x.mode &= S_IRWXUGO;
  plan->dir_mode &= S_IRWXUGO;
}

// Opens the manifest of CMD into M before any operand is placed; one that cannot be opened
// ends the run. Relative names are made absolute from the working directory. A relative
// root, or relative -d operands, need it for every entry: learnt here, a working directory
// that has no name ends the run before anything is made.
void open_manifest(struct command const &cmd, mode_t caller_umask, struct manifest *m) {
  char const *root = cmd.manifest_root != nullptr ? cmd.manifest_root : "/";
  bool const relative_operands =
      cmd.dir_arg &&
      std::any_of(cmd.file, cmd.file + cmd.n_files, [](char const *f) { return f[0] != '/'; });
  if ((root[0] != '/' || relative_operands) && !manifest_learn_cwd(m))
    exit(EXIT_FAILURE);
  lexical_absolute(m->cwd.c_str(), root, &m->root);
  m->sync = cmd.sync;
  switch (manifest_open(m, cmd.manifest, caller_umask)) {
  case manifest_opening::OPEN:
    break;
  case manifest_opening::FAILED:
    error(EXIT_FAILURE, errno, _("cannot open manifest %s"), quote(cmd.manifest));
    break;
  case manifest_opening::NOT_PLAIN:
    error(EXIT_FAILURE, 0, _("manifest %s is not a regular file with one name"),
          quote(cmd.manifest));
    break;
  }
}

// Places or creates every operand; returns the exit status.
int run(struct command const &cmd, struct run_plan const &plan) {
  struct cp_options const &x = plan.x;
  if (cmd.dir_arg) {
    struct dir_syncs syncs;
    struct mkdir_memory memory;
    struct dir_request dirs = {plan.dir_mode, plan.dir_mode_bits,        x.owner_id, x.group_id,
                               x.verbose,     x.sync ? &syncs : nullptr, &memory,    plan.manifest};
    int const status = process_dirs(cmd.n_files, cmd.file, &dirs);
    return x.sync ? std::max(status, sync_dir_operands(&syncs)) : status;
  }
  struct copy_run files;
  files.manifest = plan.manifest;
  if (!cmd.target_directory) {
    bool const ok = cmd.mkdir_and_install
                        ? install_file_in_file_parents(cmd.file[0], cmd.file[1], &x, &files)
                        : install_file_in_file(cmd.file[0], cmd.file[1], &x, &files);
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  dest_info_init(&files, static_cast<size_t>(cmd.n_files));
  bool const ok =
      cmd.target_directory_missing
          ? install_files_in_new_dir(cmd.n_files, cmd.file, cmd.target_directory, &x, &files)
          : install_files_in_dir(cmd.n_files, cmd.file, cmd.target_directory, &x, &files);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

} // namespace

int main(int argc, char **argv) {
  set_program_name(argv[0]);
  // The locale is loaded by the first text that needs it (use_locale), and then only the
  // character types and the messages: a run that prints nothing reads no locale file. The
  // option parser's own diagnostics are the one text it cannot see coming.
  setlocale_deferred();
  option_preview const preview = preview_options(argc, argv);
  if (!preview.silent)
    use_locale();
  bindtextdomain(TEXT_DOMAIN, LOCALEDIR);
  textdomain(TEXT_DOMAIN);

  atexit(close_stdin);
  // The caller's mask goes to the strip program and to a new manifest; every mode this
  // process gives is exact.
  mode_t const caller_umask = umask(0);

  struct command cmd;
  cmd.mkdir_and_install = preview.mkdir_and_install;
  parse_options(argc, argv, &cmd);
  struct run_plan plan;
  struct manifest manifest;
  if (cmd.manifest != nullptr)
    plan.manifest = &manifest;
  cp_option_init(&plan.x);
  check_options(&cmd, &plan);
  // Found once, from where the caller is, before anything moves: every file is stripped by
  // the same program, whatever directory it is stripped in.
  if (plan.x.strip_program != nullptr) {
    find_strip_program(plan.x.strip_program, getenv("PATH"), caller_umask, &plan.strip);
    plan.x.strip_command = &plan.strip;
  }
  if (plan.manifest == nullptr)
    exit(run(cmd, plan));
  open_manifest(cmd, caller_umask, plan.manifest);
  int const status = run(cmd, plan);
  exit(manifest_finish(plan.manifest) ? status : EXIT_FAILURE);
}
