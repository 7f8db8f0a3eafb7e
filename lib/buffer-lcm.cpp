#include "buffer-lcm.h"

size_t buffer_lcm(size_t a, size_t b, size_t lcm_max) {
  size_t size;
  if (a == 0) {
    size = b != 0 ? b : 8 * 1024;
  } else if (b == 0) {
    size = a;
  } else {
    size_t m = a, n = b;
    while (size_t r = m % n) {
      m = n;
      n = r;
    }
    size_t lcm = a / n * b;
    // The division undoes the product only when it did not wrap around.
    if (lcm <= lcm_max && lcm / b == a / n)
      return lcm;
    size = a;
  }
  return size <= lcm_max ? size : lcm_max;
}
