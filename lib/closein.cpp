#include "closein.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "close-stream.h"
#include "closeout.h"
#include "error.h"
#include "exitfail.h"
#include "gettext.h"

// Bytes read into the stream's buffer and not yet consumed. The C library keeps the read
// window in the stream record (pushed-back bytes also sit in such a window).
static size_t unread_input(FILE *fp) {
  return fp->_IO_read_end - fp->_IO_read_ptr;
}

void close_stdin() {
  bool fail = false;
  // Giving back input that was read ahead but not used leaves the file offset where a
  // process that shares the descriptor expects it.
  if (unread_input(stdin) != 0 && fseeko(stdin, 0, SEEK_CUR) == 0 && fflush(stdin) != 0)
    fail = true;
  if (close_stream(stdin) != 0)
    fail = true;
  if (fail)
    error(0, errno, "%s", _("error closing file"));
  close_stdout();
  if (fail)
    _exit(exit_failure);
}
