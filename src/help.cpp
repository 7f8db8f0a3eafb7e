// The help and version texts; every piece is one message of the catalogue, so that a
// translation replaces whole sentences.

#include "help.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "filename.h"
#include "gettext.h"
#include "version-config.h"
#include "version-etc.h"

namespace {

// A fixed name that stays out of the catalogue and is what emit_version hands to version_etc. The
// usage and hint texts print program_name instead, so the name shown there follows the running
// program and may differ from this one.
constexpr char PROGRAM_NAME[] = "vantle";

// The message starts with a newline of its own, which leaves a blank line after the description;
// usage calls this just before the option list that the note is about.
void emit_mandatory_arg_note() {
  fputs(_("\nMandatory arguments to long options are mandatory for short options too.\n"), stdout);
}

// Closes the help text, so usage calls it after the last option table.
void emit_ancillary_info() {
  // The info command needs a bare name: a program_name of "/usr/bin/vantle" gives "vantle" here,
  // while the synopsis prints program_name as it stands.
  char const *base = last_component(program_name);
  printf(_("\n%s online help: <%s>\n"), PACKAGE_NAME, PACKAGE_HOME_PAGE);
  // Speakers of English need no pointer to the translators.
  char const *lc_messages = setlocale(LC_MESSAGES, nullptr);
  // A null second argument makes setlocale report the current locale without changing it. The
  // result can be null, so that is tested before strncmp reads it. Three characters are compared,
  // underscore included: "en_US.UTF-8" skips the line, while "de_DE.UTF-8" and "C" print it.
  if (lc_messages != nullptr && strncmp(lc_messages, "en_", 3) != 0)
    // The address is an argument, not part of the message, so that one catalogue entry
    // serves every configured address.
    printf(_("Report %s translation bugs to <%s>\n"), base, TRANSLATION_ADDRESS);
  printf(_("For complete documentation, run: info tolvane '%s invocation'\n"), base);
}

// Writes the pointer to the full help to standard error.
void emit_try_help() {
  // Going to standard error keeps the hint out of whatever reads the program's standard output.
  fprintf(stderr, _("Try '%s --help' for more information.\n"), program_name);
}

} // namespace

// Does not return: both paths end in exit, which flushes the stdio streams but runs no destructors
// of the callers' local objects. A nonzero STATUS gives the short hint on standard error, and
// EXIT_SUCCESS gives the full text on standard output.
void usage(int status) {
  if (status != EXIT_SUCCESS) {
    emit_try_help();
    exit(status);
  }
  // The four conversions take program_name once each, so a synopsis line added here needs one more
  // argument, and a translation must keep the same conversions.
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         program_name, program_name, program_name, program_name);
  // From here on usage writes its own texts with fputs, which interprets nothing: a percent sign
  // in them would be printed as it is and must not be doubled.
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
  // The adjacent literals join into one catalogue key. Changing a single character, even a space
  // of the column layout, makes the lookup miss, and the English text then appears until the
  // translation is updated. Splitting the options over several calls limits that to one group.
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare each pair of source and destination files, and\n"
          "                        in some cases, do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  fputs(_("  -D                  create all leading components of DEST except the last,\n"
          "                        or all components of the --target-directory,\n"
          "                        then copy SOURCE to DEST\n"
          "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "      --manifest=FILE  append an entry for each file, directory and backup\n"
          "                        placed to FILE, in the mtree format\n"
          "      --manifest-root=DIR  record names relative to DIR, instead of /\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "      --sync          write each placed file, backup and directory to stable\n"
          "                        storage before exiting\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"
          "      --unprivileged  record owner, group and special mode bits in the\n"
          "                        manifest instead of applying them\n"
          "  -v, --verbose       print the name of each directory as it is created\n"),
        stdout);
  fputs(_("      --preserve-context  preserve SELinux security context\n"
          "  -Z, --context[=CTX]     set SELinux security context of destination file to\n"
          "                            default type, or to CTX if specified\n"),
        stdout);
  fputs(_("      --help     display this help and exit\n"), stdout);
  fputs(_("      --version  output version information and exit\n"), stdout);
  // Ends with an empty line and introduces the table printed next, so nothing should come between
  // the two calls.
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
  // STATUS can only be EXIT_SUCCESS here, since other values left at the top.
  exit(status);
}

// Unlike usage, this returns, which leaves ending the program to the caller. The authors are a
// variadic list that the null char pointer ends, so a further author goes before it.
void emit_version() {
  // The author is a message of its own, so that a translation words the whole author line;
  // a person's name the catalogue does not know comes back as it is.
  version_etc(stdout, PROGRAM_NAME, PACKAGE_NAME, PACKAGE_VERSION, _(VERSION_AUTHOR),
              static_cast<char *>(nullptr));
}
