#include "close-stream.h"

#include <cerrno>
#include <stdio_ext.h>

int close_stream(FILE *stream) {
  bool const some_pending = __fpending(stream) != 0;
  bool const prev_fail = ferror(stream) != 0;
  bool const fclose_fail = fclose(stream) != 0;

  // A stream on an already closed descriptor with nothing to write is not a failure:
  // a program run with its output closed that prints nothing has done its job.
  if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
    if (!fclose_fail)
      errno = 0;
    return EOF;
  }
  return 0;
}
