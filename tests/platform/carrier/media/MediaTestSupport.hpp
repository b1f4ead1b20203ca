#pragma once
// Shared pieces of the media tests: bounded waits and a pool per test.

#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace media_test {

inline constexpr std::chrono::seconds patience{20};

template <class Future>
bool ready(Future& future, std::chrono::milliseconds limit = patience) {
  return future.wait_for(limit) == std::future_status::ready;
}

template <class T>
T valueOf(std::future<T>& future) {
  if (!ready(future)) {
    ADD_FAILURE() << "future not ready in time";
    return T{};
  }
  return future.get();
}

}  // namespace media_test
