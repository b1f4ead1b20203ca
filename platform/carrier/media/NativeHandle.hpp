#pragma once
// Native handles of the carrier: a `void*` whose value is a file descriptor. Handles are written
// to text and read back with std::ostream / std::istream as `void*`.
//
// Thread safety: pure functions; safe from any thread.

#include <cstdint>
#include <limits>

namespace foundation::vorant::carrier::media {

using NativeHandle = void*;

/// The handle that holds file descriptor `fd`.
inline NativeHandle toNativeHandle(int fd) {
  return reinterpret_cast<NativeHandle>(static_cast<std::intptr_t>(fd));
}

/// The file descriptor held by `handle`; -1 when the value is no descriptor (negative or too large).
inline int toFileDescriptor(NativeHandle handle) {
  const auto value = reinterpret_cast<std::intptr_t>(handle);
  if (value < 0 || value > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(value);
}

/// Marks `fd` close-on-exec, so that a launched program inherits it only when named explicitly.
/// Errors are ignored (the descriptor stays usable either way).
void setCloseOnExec(int fd);

}  // namespace foundation::vorant::carrier::media
