// Setting a file's permissions, reporting failure.
#pragma once

#include <sys/types.h>

// qset_acl(NAME, DESC, MODE); when that fails, reports "setting permissions for %s" with
// the quoted NAME and errno on standard error (the program goes on). Returns its result.
int set_acl(char const *name, int desc, mode_t mode);
