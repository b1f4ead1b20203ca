#pragma once
// ReadBuffer (internal to the frame stream): the demultiplexer's read buffer. Its first
// `smallCapacity` bytes are a part of the buffer object itself; the full buffer is mapped only
// when more room is asked for (`data(room)`), and the bytes filled so far move there. A connection
// whose reads stay small (a handshake, small requests) therefore never maps it: no mapping and
// no page fault on the way to the first frames. The pages a burst of traffic filled go back to the
// system once the connection falls idle, so that an idle connection keeps only a few KiB of its
// buffer resident while the buffer keeps its full size for the next burst.
//
// Idle: the read path calls `settle` when it arms a read with nothing buffered, since the
// connection may stay idle from there; when more than `releaseThreshold` bytes were filled since
// the last release, every page but the first is released (its bytes read as zero after).
//
// Thread safety: none; the read path alone uses it (one step at a time).

#include <cstddef>

namespace foundation::vorant::carrier::stream::detail {

class ReadBuffer {
 public:
  /// Filled bytes below which nothing is released (a connection with small traffic keeps them).
  static constexpr std::size_t releaseThreshold = 32 * 1024;

  /// Bytes that are used before (and without) the mapping.
  static constexpr std::size_t smallCapacity = 4096;

  explicit ReadBuffer(std::size_t capacity);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  /// The whole buffer, mapped on first use (the filled bytes move there from the small part).
  /// Throws std::bad_alloc when it cannot be mapped; then the bytes stay where they were.
  char* data();
  /// The buffer, with at least `room` (<= capacity) bytes from its start: the small part while
  /// that suffices and nothing has been mapped, else the whole buffer as `data()`. The bytes
  /// filled so far are at the start of whichever it answers; the pointer holds until a call
  /// with more room.
  char* data(std::size_t room) { return data_ == nullptr && room <= smallCapacity ? small_ : data(); }
  std::size_t capacity() const { return capacity_; }

  /// Bytes [0, end) have been filled.
  void filled(std::size_t end) {
    if (end > touched_) touched_ = end;
  }

  /// Nothing is buffered: see above.
  void settle();

  /// Bytes filled since the last release (for tests and diagnostics).
  std::size_t touched() const { return touched_; }

 private:
  const std::size_t capacity_;  // a multiple of the page size
  char* data_ = nullptr;
  std::size_t touched_ = 0;
  alignas(64) char small_[smallCapacity];
};

}  // namespace foundation::vorant::carrier::stream::detail
