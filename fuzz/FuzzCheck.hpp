#pragma once
// Checks shared by the fuzz targets.
//
// A target states what must hold for every input with FUZZ_CHECK; a failed check prints the
// condition and where it stands and aborts, so that the fuzzing engine (or the replay driver)
// records the input as a crash. A target must never abort for any other reason: an exception
// that the code under test documents for malformed input is caught by the target, everything
// else escapes and ends the run as a crash too.
//
// Thread safety: no state.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                              \
  do {                                                                                               \
    if (!(cond)) {                                                                                   \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d, %s)\n", #cond, __FILE__, __LINE__, __func__); \
      std::abort();                                                                                  \
    }                                                                                                \
  } while (false)
