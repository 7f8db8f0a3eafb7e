#include "hash-pjw.h"

#include <bit>
#include <cstdint>

size_t hash_pjw(char const *string, size_t tablesize) {
  uint64_t h = 0;
  // Bytes count as signed chars: one above 127 adds a sign-extended negative value.
  for (char const *s = string; *s != '\0'; s++)
    h = std::rotl(h, 9) + static_cast<uint64_t>(static_cast<signed char>(*s));
  return static_cast<size_t>(h % tablesize);
}
