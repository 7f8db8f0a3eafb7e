// vantle: copy files into place and give them exactly the owner, group and mode asked for.

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "argmatch.h"
#include "backupfile.h"
#include "basename.h"
#include "chmod-nofollow.h"
#include "closein.h"
#include "copy.h"
#include "error.h"
#include "filenamecat.h"
#include "full-read.h"
#include "gettext.h"
#include "mkancesdirs.h"
#include "mkdir-p.h"
#include "mode-bits.h"
#include "modechange.h"
#include "open-safer.h"
#include "progname.h"
#include "quotearg.h"
#include "savewd.h"
#include "utimens.h"
#include "version-config.h"
#include "version-etc.h"
#include "xalloc.h"
#include "xstrtol.h"

namespace {

constexpr char PROGRAM_NAME[] = "vantle";

constexpr mode_t DEFAULT_MODE = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// The requested attributes, set once while the command line is read.
mode_t mode = DEFAULT_MODE;
mode_t dir_mode = DEFAULT_MODE;
mode_t dir_mode_bits = CHMOD_MODE_BITS;
char const *strip_program = "strip";
char const *owner_name;
char const *group_name;
uid_t owner_id;
gid_t group_id;
bool dir_arg;
bool strip_files;
bool copy_only_if_needed;

enum {
  // The first values beyond the single-byte characters, on either side.
  PRESERVE_CONTEXT_OPTION = 128,
  STRIP_PROGRAM_OPTION = 129,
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
    {"target-directory", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, GETOPT_HELP_CHAR},
    {"version", no_argument, nullptr, GETOPT_VERSION_CHAR},
    {nullptr, 0, nullptr, 0},
};

// ---- Help and version ----

void emit_try_help() {
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_name);
}

void emit_mandatory_arg_note() {
  fputs(_("\nMandatory arguments to long options are mandatory for short options too.\n"), stdout);
}

void emit_ancillary_info() {
  char const *base = last_component(program_name);
  printf(_("\n%s online help: <%s>\n"), PACKAGE_NAME, PACKAGE_HOME_PAGE);
  // Speakers of English need no pointer to the translators.
  char const *lc_messages = setlocale(LC_MESSAGES, nullptr);
  if (lc_messages != nullptr && strncmp(lc_messages, "en_", 3) != 0)
    printf(_("Report %s translation bugs to <" TRANSLATION_ADDRESS ">\n"), base);
  printf(_("For complete documentation, run: info tolvane '%s invocation'\n"), base);
}

[[noreturn]] void usage(int status) {
  if (status != EXIT_SUCCESS) {
    emit_try_help();
    exit(status);
  }
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         program_name, program_name, program_name, program_name);
  fputs(_("\n"
          "This vantle program copies files (often just compiled) into destination\n"
          "locations you choose.  If you want to download and install a ready-to-use\n"
          "package on a Varn/Linux system, you should instead be using a package manager\n"
          "like yum(1) or apt-get(1).\n"
          "\n"
          "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and owner/group.\n"
          "In the 4th form, create all components of the given DIRECTORY(ies).\n"),
        stdout);
  emit_mandatory_arg_note();
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare each pair of source and destination files, and\n"
          "                        in some cases, do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  fputs(_("  -D                  create all leading components of DEST except the last,\n"
          "                        then copy SOURCE to DEST\n"
          "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"
          "  -v, --verbose       print the name of each directory as it is created\n"),
        stdout);
  fputs(_("      --preserve-context  preserve SELinux security context\n"
          "  -Z, --context[=CTX]     set SELinux security context of destination file to\n"
          "                            default type, or to CTX if specified\n"),
        stdout);
  fputs(_("      --help     display this help and exit\n"), stdout);
  fputs(_("      --version  output version information and exit\n"), stdout);
  fputs(_("\n"
          "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n"),
        stdout);
  fputs(_("  none, off       never make backups (even if --backup is given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
          "  simple, never   always make simple backups\n"),
        stdout);
  emit_ancillary_info();
  exit(status);
}

void usage_failure() {
  usage(EXIT_FAILURE);
}

// ---- Placing one file ----

enum { CMP_BLOCK_SIZE = 4096 };

// Reserved once for the process; only have_same_content uses them.
char a_buff[CMP_BLOCK_SIZE];
char b_buff[CMP_BLOCK_SIZE];

bool extra_mode(mode_t input) {
  mode_t const mask = S_IRWXUGO | S_IFMT;
  return (input & ~mask) != 0;
}

// A read error counts as a difference: taking it for the end of the file would leave a
// destination that was never compared and call it up to date.
bool have_same_content(int a_fd, int b_fd) {
  for (;;) {
    size_t size = full_read(a_fd, a_buff, sizeof a_buff);
    if (size < sizeof a_buff && errno != 0)
      return false;
    if (size == 0)
      return true;
    size_t b_size = full_read(b_fd, b_buff, sizeof b_buff);
    if (b_size != size || (b_size < sizeof b_buff && errno != 0))
      return false;
    if (memcmp(a_buff, b_buff, size) != 0)
      return false;
  }
}

bool need_copy(char const *src_name, char const *dest_name, struct cp_options const *) {
  struct stat src_sb, dest_sb;

  if (extra_mode(mode))
    return true;
  if (lstat(src_name, &src_sb) != 0)
    return true;
  if (lstat(dest_name, &dest_sb) != 0)
    return true;
  if (!S_ISREG(src_sb.st_mode) || !S_ISREG(dest_sb.st_mode) || extra_mode(src_sb.st_mode) ||
      extra_mode(dest_sb.st_mode))
    return true;
  if (src_sb.st_size != dest_sb.st_size || (dest_sb.st_mode & CHMOD_MODE_BITS) != mode)
    return true;

  if (owner_id == static_cast<uid_t>(-1)) {
    errno = 0;
    uid_t ruid = getuid();
    if ((ruid == static_cast<uid_t>(-1) && errno != 0) || dest_sb.st_uid != ruid)
      return true;
  } else if (dest_sb.st_uid != owner_id)
    return true;

  if (group_id == static_cast<gid_t>(-1)) {
    errno = 0;
    gid_t rgid = getgid();
    if ((rgid == static_cast<gid_t>(-1) && errno != 0) || dest_sb.st_gid != rgid)
      return true;
  } else if (dest_sb.st_gid != group_id)
    return true;

  int src_fd = open_safer(src_name, O_RDONLY | O_CLOEXEC);
  if (src_fd < 0)
    return true;
  int dest_fd = open_safer(dest_name, O_RDONLY | O_CLOEXEC);
  if (dest_fd < 0) {
    close(src_fd);
    return true;
  }
  bool content_match = have_same_content(src_fd, dest_fd);
  close(src_fd);
  close(dest_fd);
  return !content_match;
}

bool copy_file(char const *from, char const *to, struct cp_options const *x) {
  if (copy_only_if_needed && !need_copy(from, to, x))
    return true;
  bool copy_into_self;
  return copy(from, to, false, x, &copy_into_self, nullptr);
}

bool strip(char const *name) {
  // A name that begins with "-" would be taken for an option by the strip program.
  char *dot_name = nullptr;
  if (name[0] == '-')
    name = dot_name = file_name_concat(".", name, nullptr);

  // The child would write out whatever is still buffered here a second time.
  fflush(stdout);

  bool ok = true;
  pid_t pid = fork();
  if (pid == -1) {
    error(0, errno, _("fork system call failed"));
    ok = false;
  } else if (pid == 0) {
    execlp(strip_program, strip_program, name, static_cast<char *>(nullptr));
    // The parent closes the standard streams and reports their errors; the child must
    // not report them a second time through the at-exit routines.
    error(0, errno, _("cannot run %s"), strip_program);
    _exit(EXIT_FAILURE);
  } else {
    int status;
    if (waitpid(pid, &status, 0) < 0) {
      error(0, errno, _("waiting for strip"));
      ok = false;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error(0, 0, _("strip process terminated abnormally"));
      ok = false;
    }
  }
  free(dot_name);
  return ok;
}

bool change_timestamps(struct stat const *src_sb, char const *dest) {
  struct timespec const timespec[2] = {src_sb->st_atim, src_sb->st_mtim};
  if (utimens(dest, timespec) != 0) {
    error(0, errno, _("cannot set time stamps for %s"), quote(dest));
    return false;
  }
  return true;
}

bool change_attributes(char const *name) {
  if ((owner_id != static_cast<uid_t>(-1) || group_id != static_cast<gid_t>(-1)) &&
      lchown(name, owner_id, group_id) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote(name));
    return false;
  }
  // The name was just made a regular file; a symbolic link found there now was put by
  // someone else, and following it would change the mode of an arbitrary file.
  if (chmod_no_follow(name, mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote(name));
    return false;
  }
  return true;
}

bool install_file_in_file(char const *from, char const *to, struct cp_options const *x) {
  struct stat from_sb;
  if (x->preserve_timestamps && stat(from, &from_sb) != 0) {
    error(0, errno, _("cannot stat %s"), quote(from));
    return false;
  }
  if (!copy_file(from, to, x))
    return false;
  if (strip_files && !strip(to)) {
    if (unlink(to) != 0)
      error(EXIT_FAILURE, errno, _("cannot unlink %s"), to);
    return false;
  }
  // An unstripped regular file got its times from the copy engine, on the open file.
  if (x->preserve_timestamps && (strip_files || !S_ISREG(from_sb.st_mode)) &&
      !change_timestamps(&from_sb, to))
    return false;
  return change_attributes(to);
}

bool install_file_in_dir(char const *from, char const *to_dir, struct cp_options const *x) {
  char const *from_base = last_component(from);
  char *to = file_name_concat(to_dir, from_base, nullptr);
  bool ret = install_file_in_file(from, to, x);
  free(to);
  return ret;
}

void get_ids() {
  if (owner_name == nullptr) {
    owner_id = static_cast<uid_t>(-1);
  } else {
    struct passwd *pw = getpwnam(owner_name);
    if (pw != nullptr) {
      owner_id = pw->pw_uid;
    } else {
      unsigned long tmp;
      // The all-ones ID means "leave unchanged", so no real owner can have it.
      if (xstrtoul(owner_name, nullptr, 0, &tmp, nullptr) != LONGINT_OK ||
          tmp >= static_cast<uid_t>(-1))
        error(EXIT_FAILURE, 0, _("invalid user %s"), quote(owner_name));
      owner_id = static_cast<uid_t>(tmp);
    }
    endpwent();
  }

  if (group_name == nullptr) {
    group_id = static_cast<gid_t>(-1);
  } else {
    struct group *gr = getgrnam(group_name);
    if (gr != nullptr) {
      group_id = gr->gr_gid;
    } else {
      unsigned long tmp;
      if (xstrtoul(group_name, nullptr, 0, &tmp, nullptr) != LONGINT_OK ||
          tmp >= static_cast<gid_t>(-1))
        error(EXIT_FAILURE, 0, _("invalid group %s"), quote(group_name));
      group_id = static_cast<gid_t>(tmp);
    }
    endgrent();
  }
}

// ---- Directories ----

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
  auto const *x = static_cast<struct cp_options const *>(options);
  if (x->verbose)
    prog_fprintf(stdout, _("creating directory %s"), quote(dir));
}

int make_ancestor(char const *dir, char const *component, void *options) {
  int r = mkdir(component, DEFAULT_MODE);
  if (r == 0)
    announce_mkdir(dir, options);
  return r;
}

int process_dir(char *dir, struct savewd *wd, void *options) {
  return make_dir_parents(dir, wd, make_ancestor, options, dir_mode, announce_mkdir, dir_mode_bits,
                          owner_id, group_id, false)
             ? EXIT_SUCCESS
             : EXIT_FAILURE;
}

bool install_file_in_file_parents(char const *from, char *to, struct cp_options *x) {
  bool save_working_directory = !(from[0] == '/' && to[0] == '/');
  int status = EXIT_SUCCESS;

  struct savewd wd;
  savewd_init(&wd);
  if (!save_working_directory)
    savewd_finish(&wd);

  if (mkancesdirs(to, &wd, make_ancestor, x) == -1) {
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
  return status == EXIT_SUCCESS && install_file_in_file(from, to, x);
}

// ---- Command line ----

void cp_option_init(struct cp_options *x) {
  cp_options_default(x);
  x->copy_as_regular = true;
  x->reflink_mode = REFLINK_NEVER;
  x->dereference = DEREF_ALWAYS;
  x->unlink_dest_before_opening = true;
  x->unlink_dest_after_failed_open = false;
  x->hard_link = false;
  x->interactive = I_UNSPECIFIED;
  x->move_mode = false;
  x->one_file_system = false;
  x->preserve_ownership = false;
  x->preserve_links = false;
  x->preserve_mode = false;
  x->preserve_timestamps = false;
  x->explicit_no_preserve_mode = false;
  x->reduce_diagnostics = false;
  x->data_copy_required = true;
  x->require_preserve = false;
  x->require_preserve_xattr = false;
  x->recursive = false;
  x->sparse_mode = SPARSE_AUTO;
  x->symbolic_link = false;
  x->backup_type = no_backups;
  x->set_mode = true;
  x->mode = S_IRUSR | S_IWUSR;
  x->stdin_tty = false;
  x->open_dangling_dest_symlink = false;
  x->update = false;
  x->require_preserve_context = false;
  x->preserve_security_context = false;
  x->set_security_context = false;
  x->preserve_xattr = false;
  x->verbose = false;
  x->dest_info = nullptr;
  x->src_info = nullptr;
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

  set_program_name(argv[0]);
  setlocale(LC_ALL, "");
  bindtextdomain(TEXT_DOMAIN, LOCALEDIR);
  textdomain(TEXT_DOMAIN);

  atexit(close_stdin);

  cp_option_init(&x);

  owner_name = nullptr;
  group_name = nullptr;
  strip_files = false;
  dir_arg = false;
  umask(0);

  backup_suffix_string = getenv("SIMPLE_BACKUP_SUFFIX");
  argmatch_die = usage_failure;

  int optc;
  while ((optc = getopt_long(argc, argv, "bcCsDdg:m:o:pt:TvS:Z", long_options, nullptr)) != -1) {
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
      strip_files = true;
      // A SIGCHLD ignored by our parent would make waiting for the strip child fail.
      signal(SIGCHLD, SIG_DFL);
      break;
    case STRIP_PROGRAM_OPTION:
      strip_program = xstrdup(optarg);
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
      version_etc(stdout, PROGRAM_NAME, PACKAGE_NAME, PACKAGE_VERSION, VERSION_AUTHOR,
                  static_cast<char *>(nullptr));
      exit(EXIT_SUCCESS);
    default:
      usage(EXIT_FAILURE);
    }
  }

  if (dir_arg && strip_files)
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
    mode = mode_adjust(0, false, 0, change, nullptr);
    dir_mode = mode_adjust(0, true, 0, change, &dir_mode_bits);
    free(change);
  }

  if (strip_program_specified && !strip_files)
    error(0, 0, _("WARNING: ignoring --strip-program option as -s option was not specified"));

  if (copy_only_if_needed && x.preserve_timestamps) {
    error(0, 0, _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
    usage(EXIT_FAILURE);
  }

  if (copy_only_if_needed && strip_files) {
    error(0, 0, _("options --compare (-C) and --strip are mutually exclusive"));
    usage(EXIT_FAILURE);
  }

  if (copy_only_if_needed && extra_mode(mode))
    error(0, 0,
          _("the --compare (-C) option is ignored when you specify a mode with non-permission "
            "bits"));

  get_ids();

  if (dir_arg) {
    exit_status = savewd_process_files(n_files, file, process_dir, &x);
  } else if (!target_directory) {
    if (!(mkdir_and_install ? install_file_in_file_parents(file[0], file[1], &x)
                            : install_file_in_file(file[0], file[1], &x)))
      exit_status = EXIT_FAILURE;
  } else {
    dest_info_init(&x);
    for (int i = 0; i < n_files; i++)
      if (!install_file_in_dir(file[i], target_directory, &x))
        exit_status = EXIT_FAILURE;
  }

  exit(exit_status);
}
