/*
 * Holds memory that a socket may still refer to until that socket's output queue is empty. Callers
 * add entries under the mutex and wake one detached thread, which takes the whole list, asks each
 * descriptor with the mutex released, then locks again to put back entries with bytes still
 * queued. A descriptor of -1 marks an entry as settled, and any blocks it still has go to the list
 * that is never freed.
 */
#include "platform/carrier/stream/detail/LentBlockKeeper.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace foundation::vorant::carrier::stream::detail {

LentBlockKeeper& LentBlockKeeper::instance() {
  // Never destroyed: connections may hand blocks over while the process exits.
  static LentBlockKeeper* const keeper = new LentBlockKeeper();
  return *keeper;
}

void LentBlockKeeper::keep(int descriptor, std::vector<framing::DataBlock>&& blocks) {
  std::lock_guard lock(mutex_);
  if (blocks.empty()) {
    if (descriptor >= 0) ::close(descriptor);
    return;
  }
  if (descriptor >= 0 && !started_) {
    try {
      std::thread([this] { privateRun(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      ::close(descriptor);
      // Leads into the branch below; started_ stays false, so a later call tries to start the
      // thread again.
      descriptor = -1;
    }
  }
  if (descriptor < 0) {
    for (auto& block : blocks) forever_.push_back(std::move(block));
    return;
  }
  waiting_.push_back(Entry{descriptor, std::move(blocks)});
  wake_.notify_one();
}

std::size_t LentBlockKeeper::waitingBlocks() const {
  std::lock_guard lock(mutex_);
  std::size_t blocks = checking_;
  for (const auto& entry : waiting_) blocks += entry.blocks.size();
  return blocks;
}

std::size_t LentBlockKeeper::keptForGood() const {
  std::lock_guard lock(mutex_);
  return forever_.size();
}

void LentBlockKeeper::privateRun() {
  std::chrono::milliseconds delay = firstDelay;
  std::vector<Entry> checked;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !waiting_.empty(); });
    wake_.wait_for(lock, delay);
    checked.swap(waiting_);
    // Lets waitingBlocks() still count these entries while they sit in the thread's local list.
    for (const auto& entry : checked) checking_ += entry.blocks.size();
    lock.unlock();
    bool released = false;
    for (auto& entry : checked) {
      int queued = 0;
      if (::ioctl(entry.descriptor, SIOCOUTQ, &queued) != 0) {
        // The queue cannot be asked: the blocks are kept for good.
        ::close(entry.descriptor);
        entry.descriptor = -1;
        continue;
      }
      if (queued > 0) continue;
      entry.blocks.clear();
      ::close(entry.descriptor);
      entry.descriptor = -1;
      released = true;
    }
    lock.lock();
    checking_ = 0;
    for (auto& entry : checked) {
      if (entry.descriptor >= 0) {
        waiting_.push_back(std::move(entry));
      } else {
        // A released entry has no blocks left here, so only those whose query failed are moved.
        for (auto& block : entry.blocks) forever_.push_back(std::move(block));
      }
    }
    checked.clear();
    // With nothing released the wait doubles from 1 to 64 ms, then becomes 100 instead of 128.
    delay = released ? firstDelay : std::min(delay * 2, longestDelay);
  }
}

}  // namespace foundation::vorant::carrier::stream::detail
