#pragma once
// BriefMutex (internal to the frame stream): a mutex for critical sections that last well under a
// microsecond and are taken by one thread at a high rate while another takes them now and then
// (a connection's writer and the completion of its socket writes). A thread that finds it taken
// first spins for a short while, so that neither side sleeps in the kernel, nor has to wake the
// other there, for a wait shorter than those system calls; only a holder that stays longer sends
// its waiters to sleep (std::atomic::wait). Meets the standard Lockable requirements
// (std::lock_guard, std::unique_lock). Not recursive, not fair.
//
// Thread safety: every member may be called from any thread; `unlock` by the holder only.

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace foundation::vorant::carrier::stream::detail {

class BriefMutex {
 public:
  /// Looks this many times whether the holder has let go before a waiter goes to sleep.
  static constexpr int spinLimit = 200;

  BriefMutex() = default;
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() {
    std::uint32_t expected = unlocked;
    if (state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    privateLockContended();
  }

  bool try_lock() {
    std::uint32_t expected = unlocked;
    return state_.compare_exchange_strong(expected, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(unlocked, std::memory_order_release) == sleepers) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t unlocked = 0;
  static constexpr std::uint32_t locked = 1;
  static constexpr std::uint32_t sleepers = 2;  // locked, and a waiter may sleep

  static void privatePause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  void privateLockContended() {
    for (int spin = 0; spin < spinLimit; ++spin) {
      privatePause();
      std::uint32_t expected = state_.load(std::memory_order_relaxed);
      if (expected == unlocked &&
          state_.compare_exchange_weak(expected, locked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    // From here on the holder's unlock wakes a sleeper: the state says so until a waiter takes the
    // lock in that state (with other sleepers possibly left, it keeps it).
    while (state_.exchange(sleepers, std::memory_order_acquire) != unlocked) state_.wait(sleepers);
  }

  std::atomic<std::uint32_t> state_{unlocked};
};

}  // namespace foundation::vorant::carrier::stream::detail
