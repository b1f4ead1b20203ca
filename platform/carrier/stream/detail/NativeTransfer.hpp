#pragma once
// NativeTransfer (internal to the byte stream): the progress of one queued read or write made
// with non-blocking system calls on a stream socket's descriptor.
//
// A transfer holds the pieces of memory still to fill (or send) and the bytes done so far; its
// owner (the stream) keeps the memory alive and runs one step at a time, under its own rules for
// the descriptor's life.
//
// Thread safety: a transfer is used by one thread at a time (its owner hands it on).

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <sys/uio.h>

#include <cstddef>
#include <vector>

namespace foundation::vorant::carrier::stream::detail {

struct NativeTransfer {
  /// Starts over with `pieces` (empty ones are left out); `full`: until every piece is done,
  /// otherwise until one call has moved some bytes.
  template <class Buffers>
  void reset(const Buffers& buffers, bool wholeSequence) {
    pieces.clear();
    next = 0;
    bytes = 0;
    full = wholeSequence;
    for (const auto& buffer : buffers) {
      if (buffer.size() == 0) continue;
      pieces.push_back(iovec{const_cast<void*>(static_cast<const void*>(buffer.data())), buffer.size()});
    }
  }

  /// One round of system calls on `descriptor` (recvmsg when `receive`, else sendmsg): true when
  /// the transfer is over (done, or `error` set: eof when the peer ended a read), false when the
  /// socket would block.
  bool step(int descriptor, bool receive, boost::system::error_code& error);

  std::vector<iovec> pieces;
  std::size_t next = 0;   // the first piece not done yet
  std::size_t bytes = 0;  // moved so far
  bool full = true;
};

}  // namespace foundation::vorant::carrier::stream::detail
