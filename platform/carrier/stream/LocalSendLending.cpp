/*
 * Keeps one process-wide flag, off at start; relaxed atomics suffice because the flag publishes no
 * other data to its readers.
 */
#include "platform/carrier/stream/LocalSendLending.hpp"

#include <atomic>

namespace foundation::vorant::carrier::stream {

namespace {

std::atomic<bool> lendingOn{false};

}  // namespace

void LocalSendLending::enable(bool on) noexcept { lendingOn.store(on, std::memory_order_relaxed); }

bool LocalSendLending::enabled() noexcept { return lendingOn.load(std::memory_order_relaxed); }

}  // namespace foundation::vorant::carrier::stream
