#pragma once
// DataBlock: an owned buffer and the number of bytes it holds. It is the (buffer, length) pair
// that a frame's data is built from and moved out as, and the element of a byte stream's buffer
// list. Structured bindings work: `auto [buffer, length] = frame->dataBlock();`.
//
// Memory: a block of at least LargeBlockCache::minLength bytes is a large block, taken from and
// given back to the LargeBlockCache; a smaller one is a plain heap array.
//
// Thread safety: a value type; a block belongs to one holder at a time. The exception is a large
// block that was shared (`share`): then several blocks hold the same bytes, each may be released
// on any thread, and no holder writes the bytes any more.

#include "platform/carrier/framing/BufferDeleter.hpp"

#include <cstddef>
#include <string_view>

namespace foundation::vorant::carrier::framing {

struct DataBlock {
  Buffer buffer;
  std::size_t length = 0;

  /// A block of `length` uninitialised bytes (a large block from `LargeBlockCache::minLength`).
  static DataBlock allocate(std::size_t length);

  /// A block holding a copy of `bytes`.
  static DataBlock copyOf(std::string_view bytes);

  /// A block of the same bytes for another holder: the same buffer, shared, when this is a large
  /// block (no copy; from then on the bytes are read-only), otherwise a copy.
  DataBlock share() const;

  std::string_view view() const { return {buffer.get(), buffer ? length : 0}; }
};

}  // namespace foundation::vorant::carrier::framing
