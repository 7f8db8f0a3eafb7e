// Checks of internal invariants that stay in every build.
#pragma once

// Writes "MODULE: Assertion `EXPR' failed." to standard error and aborts.
[[noreturn]] void assertion_failed(char const *module, char const *expr);

// Aborts through assertion_failed when COND is false; TEXT is the condition as written in
// the message.
#define affirm_text(module, cond, text)                                                            \
  ((cond) ? static_cast<void>(0) : assertion_failed(module, text))
#define affirm(module, cond) affirm_text(module, cond, #cond)
