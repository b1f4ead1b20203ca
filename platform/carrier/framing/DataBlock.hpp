#pragma once
// DataBlock: an owned buffer and the number of bytes it holds. It is the (buffer, length) pair
// that a frame's data is built from and moved out as, and the element of a byte stream's buffer
// list. Structured bindings work: `auto [buffer, length] = frame->dataBlock();`.
//
// Thread safety: a value type with unique ownership.

#include "platform/carrier/framing/BufferDeleter.hpp"

#include <cstddef>
#include <string_view>

namespace foundation::vorant::carrier::framing {

struct DataBlock {
  Buffer buffer;
  std::size_t length = 0;

  /// A block of `length` uninitialised bytes.
  static DataBlock allocate(std::size_t length) { return DataBlock{makeBuffer(length), length}; }

  /// A block holding a copy of `bytes`.
  static DataBlock copyOf(std::string_view bytes);

  std::string_view view() const { return {buffer.get(), buffer ? length : 0}; }
};

}  // namespace foundation::vorant::carrier::framing
