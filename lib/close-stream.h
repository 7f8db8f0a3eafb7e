// Closing a standard I/O stream and learning whether its output was written.
#pragma once

#include <cstdio>

// Closes STREAM. Returns 0, or -1 when an earlier write failed or the close failed with
// output pending or with an error other than EBADF; errno then tells why, or is 0 when the
// only sign of trouble is the stream's error indicator.
int close_stream(FILE *stream);
