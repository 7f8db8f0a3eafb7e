#include "buffer-lcm.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

TEST(BufferLcm, sizes) {
  struct {
    size_t a, b, max, expected;
  } const cases[] = {
      {0, 0, SIZE_MAX, 8192},
      {0, 4096, SIZE_MAX, 4096},
      {65536, 0, SIZE_MAX, 65536},
      {65536, 65536, SIZE_MAX, 65536},
      {65536, 131072, SIZE_MAX, 131072},
      {4096, 6144, SIZE_MAX, 12288},
      // Too large a multiple falls back to the first size, then to the limit.
      {65536, 65537, 1 << 20, 65536},
      {65536, 65537, 1000, 1000},
      {0, 4096, 1000, 1000},
      // An overflowing product is caught by the division check.
      {SIZE_MAX / 2, SIZE_MAX / 3, SIZE_MAX, SIZE_MAX / 2},
  };
  for (auto const &c : cases)
    EXPECT_EQ(buffer_lcm(c.a, c.b, c.max), c.expected) << c.a << " " << c.b << " " << c.max;
}

} // namespace
