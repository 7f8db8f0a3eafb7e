/*
 * Holds the process-wide exit status that fatal library failures use.
 */
#include "exitfail.h"

#include <cstdlib>

int exit_failure = EXIT_FAILURE;
