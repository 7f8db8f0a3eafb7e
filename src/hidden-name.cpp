// Hidden names: a dot and random characters that nobody can predict.

#include "hidden-name.h"

#include "host.h"
#include "xalloc.h"

namespace {

constexpr char NAME_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Sixty-four characters, so that each takes six random bits.
static_assert(sizeof NAME_CHARS == 64 + 1);

// 72 random bits: guessing the next name is hopeless, and a collision only costs a retry.
constexpr size_t HIDDEN_RANDOM_BYTES = 9;
constexpr size_t HIDDEN_RANDOM_CHARS = HIDDEN_RANDOM_BYTES * 8 / 6;

bool draw(name_source *names, unsigned char *out, size_t n) {
  while (n--) {
    if (names->left == 0) {
      if (!random_bytes(names->pool, sizeof names->pool))
        return false;
      names->left = sizeof names->pool;
    }
    *out++ = names->pool[--names->left];
  }
  return true;
}

} // namespace

char *new_hidden_name(name_source *names) {
  unsigned char bytes[HIDDEN_RANDOM_BYTES];
  if (!draw(names, bytes, sizeof bytes))
    return nullptr;
  char *name = xcharalloc(1 + HIDDEN_RANDOM_CHARS + 1);
  char *q = name;
  *q++ = '.';
  for (size_t i = 0; i < sizeof bytes; i += 3) {
    unsigned const v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6)
      *q++ = NAME_CHARS[(v >> shift) & 63];
  }
  *q = '\0';
  return name;
}
