#pragma once
// LentBlockKeeper (internal to the byte stream): keeps the blocks that ended connections lent to
// their local sockets until the partner has read them. A spliced block's pages stay referred to
// by the socket until the partner reads them; a connection that ends before that hands its
// unread blocks here together with a duplicate of its socket's descriptor (taken before the
// usual shutdown and close, so the partner still reads the data and then sees the end). The
// keeper asks each duplicate's output queue (SIOCOUTQ), backing off from 1 ms to 100 ms while
// nothing drains, and once a queue is empty it releases that connection's blocks and closes the
// duplicate. Without a duplicate (it could not be made) the blocks are never released: kept for
// good, which is safe.
//
// One process-wide keeper, made on first use and never destroyed (connections may end while
// the process exits, on threads that finish late); its thread starts with the first blocks and
// is never joined.
//
// Ownership: `keep` takes the duplicate and the blocks; the keeper's thread releases and closes
// them.
//
// Thread safety: every member may be called from any thread.

#include "platform/carrier/framing/DataBlock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace foundation::vorant::carrier::stream::detail {

class LentBlockKeeper {
 public:
  static constexpr std::chrono::milliseconds firstDelay{1};
  static constexpr std::chrono::milliseconds longestDelay{100};

  static LentBlockKeeper& instance();

  /// Keeps `blocks` until the output queue of `descriptor` (a duplicate the keeper then owns)
  /// is empty; `descriptor` < 0: for good.
  void keep(int descriptor, std::vector<framing::DataBlock>&& blocks);

  /// Blocks waiting for their partner to read them, and those kept for good (for tests).
  std::size_t waitingBlocks() const;
  std::size_t keptForGood() const;

 private:
  struct Entry {
    int descriptor;
    std::vector<framing::DataBlock> blocks;
  };

  LentBlockKeeper() = default;
  void privateRun();

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::vector<Entry> waiting_;
  std::size_t checking_ = 0;  // blocks the thread has taken out of waiting_ to ask their queues
  std::vector<framing::DataBlock> forever_;
  bool started_ = false;
};

}  // namespace foundation::vorant::carrier::stream::detail
