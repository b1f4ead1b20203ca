#pragma once
// Fatal diagnostics: the end of the road for a broken precondition that only a programming error
// can cause. `terminate` writes one record naming the failed condition, the source file and the
// function to standard error and aborts the process.
//
// Thread safety: may be called from any thread; it never returns.

#include <string>
#include <string_view>

namespace foundation::core::diag {

/// Writes "fatal: <condition> (file <file>, function <function>)" to standard error and aborts.
[[noreturn]] void terminate(std::string_view condition, std::string_view file, std::string_view function);

/// The record that `terminate` writes for these three texts, without the trailing newline.
std::string formatRecord(std::string_view condition, std::string_view file, std::string_view function);

}  // namespace foundation::core::diag

/// Fatal assertion: when `cond` is false, ends the process through foundation::core::diag::terminate
/// with the condition's text, the source file and the function.
#define FOUNDATION_ASSERT(cond)                                                           \
  do {                                                                                    \
    if (!(cond)) [[unlikely]] {                                                           \
      ::foundation::core::diag::terminate(#cond, __FILE__, __func__);                     \
    }                                                                                     \
  } while (false)
