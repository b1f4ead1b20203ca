#pragma once
// Bounded waits on futures for tests: a hang becomes a test failure, never a stuck test run.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace test_support {

/// Waits for a (possibly deferred) shared future on a thread of its own, at most `limit`.
/// Answers whether it completed without an exception; a hang is a test failure (the helper
/// thread is left behind then).
template <class T>
bool settleWithin(const std::shared_future<T>& future, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  std::thread([future, done] {
    try {
      future.get();
      done->set_value(true);
    } catch (...) {
      done->set_value(false);
    }
  }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "not settled within " << limit.count() << " ms";
    return false;
  }
  return result.get();
}

}  // namespace test_support
