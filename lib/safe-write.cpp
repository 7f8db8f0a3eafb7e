/*
 * Supplies write as the operation safe_rw performs on the buffer.
 */
#include "safe-write.h"

#include <unistd.h>

#include "safe-rw.h"

ssize_t safe_write(int fd, void const *buf, size_t count) {
  return safe_rw(write, fd, buf, count);
}
