#pragma once
// Owned byte buffers of the carrier. A `Buffer` is a unique pointer to bytes with a
// `BufferDeleter`, which releases them through a plain function; the default one (`deleteArray`,
// reachable as `defaultBufferDeleter`) deletes a `new char[]` array; large data blocks have the
// LargeBlockCache's. `makeBuffer(n)` allocates such an array. Frames, byte-stream reads and
// byte-stream writes pass buffers by ownership.
//
// Thread safety: value types; a buffer belongs to one holder at a time.

#include <cstddef>
#include <memory>

namespace foundation::vorant::carrier::framing {

using ReleaseFunction = void (*)(char*) noexcept;

/// Releases a buffer made with `new char[]`.
void deleteArray(char* bytes) noexcept;

struct BufferDeleter {
  ReleaseFunction release = &deleteArray;
  void operator()(char* bytes) const noexcept {
    if (bytes != nullptr) release(bytes);
  }
};

/// The deleter of buffers allocated with `new char[]` (and with `makeBuffer`).
inline constexpr BufferDeleter defaultBufferDeleter{};

using Buffer = std::unique_ptr<char[], BufferDeleter>;

/// An uninitialised buffer of `length` bytes with the default deleter (empty for length 0).
Buffer makeBuffer(std::size_t length);

}  // namespace foundation::vorant::carrier::framing
