/*
 * Allocates, copies and shares byte blocks, with the length alone deciding between the large-block
 * cache and a plain array. Copies go through the same choice, so a copy can itself be a large
 * block.
 */
#include "platform/carrier/framing/BufferDeleter.hpp"

#include "platform/carrier/framing/DataBlock.hpp"
#include "platform/carrier/framing/LargeBlockCache.hpp"

#include <cstring>

namespace foundation::vorant::carrier::framing {

void deleteArray(char* bytes) noexcept { delete[] bytes; }

Buffer makeBuffer(std::size_t length) {
  if (length == 0) return Buffer();
  return Buffer(new char[length], defaultBufferDeleter);
}

DataBlock DataBlock::allocate(std::size_t length) {
  if (length >= LargeBlockCache::minLength) return LargeBlockCache::allocate(length);
  return DataBlock{makeBuffer(length), length};
}

DataBlock DataBlock::copyOf(std::string_view bytes) {
  DataBlock block = allocate(bytes.size());
  // An empty block may have a null buffer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(block.buffer.get(), bytes.data(), bytes.size());
  return block;
}

DataBlock DataBlock::share() const {
  if (LargeBlockCache::isLarge(buffer)) return DataBlock{LargeBlockCache::share(*this), length};
  return copyOf(view());
}

}  // namespace foundation::vorant::carrier::framing
