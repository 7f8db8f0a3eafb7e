// A link-time seam for unit tests: a test linked with vantle_test_wraps(TARGET NAME)
// (tests/CMakeLists.txt, -Wl,--wrap=NAME) has every call to the C library's NAME from the
// support library, the engine and the test itself sent to __wrap_NAME, which it defines
// with VANTLE_WRAP and which reaches the C library's NAME as __real_NAME. Unlike a
// definition of NAME itself, this leaves the C library's declarations alone, so it builds
// with fortification, whose headers define some of them inline.
//
// A fortified build turns calls whose buffer size is known into NAME's checking variant
// (read into __read_chk): a test that must see those wraps that symbol too.
#pragma once

// Declares __real_NAME and starts the definition of __wrap_NAME, both with the C library's
// RET and PARAMS for NAME:
//   VANTLE_WRAP(ssize_t, write, (int fd, void const *buf, size_t n)) { ... }
#define VANTLE_WRAP(ret, name, params)                                                             \
  extern "C" ret __real_##name params;                                                             \
  extern "C" ret __wrap_##name params
