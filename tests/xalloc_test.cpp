#include "xalloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "diagnostics.h"

namespace {

class Xalloc : public ::testing::Test {
protected:
  void SetUp() override { set_program_name("prog"); }
};

TEST_F(Xalloc, copies_are_exact_and_owned_by_the_caller) {
  char *s = xstrdup("text");
  EXPECT_STREQ(s, "text");
  free(s);
  char const bytes[] = {1, 0, 2};
  char *d = static_cast<char *>(xmemdup(bytes, sizeof bytes));
  EXPECT_EQ(memcmp(d, bytes, sizeof bytes), 0);
  free(d);
}

TEST_F(Xalloc, realloc_to_zero_frees_and_returns_null) {
  void *p = xmalloc(16);
  EXPECT_EQ(xrealloc(p, 0), nullptr);
  // Growing keeps the contents.
  char *q = static_cast<char *>(xmalloc(4));
  memcpy(q, "abc", 4);
  q = static_cast<char *>(xnrealloc(q, 1000, 2));
  EXPECT_STREQ(q, "abc");
  free(q);
}

TEST_F(Xalloc, overflowing_element_counts_die_before_allocating) {
  EXPECT_EXIT(xnmalloc(SIZE_MAX / 2 + 2, 2), ::testing::ExitedWithCode(1),
              "^prog: memory exhausted\n$");
  EXPECT_EXIT(xnrealloc(nullptr, SIZE_MAX, 16), ::testing::ExitedWithCode(1),
              "^prog: memory exhausted\n$");
}

TEST_F(Xalloc, exhaustion_is_fatal) {
  // An allocation no system can satisfy, without an overflowing product. (A sanitizing
  // allocator warns before it returns null, hence no anchor at the start.)
  EXPECT_EXIT(xmalloc(SIZE_MAX - 4096), ::testing::ExitedWithCode(1), "prog: memory exhausted\n$");
  EXPECT_EXIT(xcharalloc(SIZE_MAX - 4096), ::testing::ExitedWithCode(1),
              "prog: memory exhausted\n$");
}

} // namespace
