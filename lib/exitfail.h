// Exit status of fatal failures found inside the support library.
#pragma once

// 1; nothing in the program changes it.
extern int exit_failure;
