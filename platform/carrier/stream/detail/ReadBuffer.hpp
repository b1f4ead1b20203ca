#pragma once
// ReadBuffer (internal to the frame stream): the demultiplexer's read buffer. Its memory is mapped
// on first use, and the pages a burst of traffic filled go back to the system once the connection
// falls idle, so that an idle connection keeps only a few KiB of its buffer resident while the
// buffer keeps its full size for the next burst.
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

  explicit ReadBuffer(std::size_t capacity);
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  /// The bytes, mapped on first use. Throws std::bad_alloc when they cannot be mapped.
  char* data();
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
};

}  // namespace foundation::vorant::carrier::stream::detail
