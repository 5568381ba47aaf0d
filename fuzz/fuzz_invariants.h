// Cheap invariants the fuzz harnesses check on every successful result.
#pragma once

#include <cstdio>
#include <cstdlib>

// On failure, prints the file, the line and the condition's text to stderr and aborts, so the
// fuzzer records the input as a crash; the do-while(0) wrapper keeps the macro a single statement
// after an unbraced if.
#define VANDREL_FUZZ_CHECK(condition)                                                         \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
