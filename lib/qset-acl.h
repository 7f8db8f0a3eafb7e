// Setting a file's permissions, access control list included, without messages.
#pragma once

#include <sys/types.h>

// Makes the permissions of the file open on DESC, or of NAME when DESC is -1, exactly MODE
// (set-user-ID, set-group-ID and sticky bits included): its access control list becomes the
// owner, group and other entries of MODE, with no extended entries left. On a file system
// without such lists the mode alone is changed. Returns 0, or -1 with errno set.
int qset_acl(char const *name, int desc, mode_t mode);

// fchmod(DESC, MODE) when DESC is not -1, else chmod(NAME, MODE); returns that call's result.
int chmod_or_fchmod(char const *name, int desc, mode_t mode);
