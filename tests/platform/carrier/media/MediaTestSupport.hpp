#pragma once
// Shared pieces of the media tests: bounded waits, a pool per test, and the two connect forms.

#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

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

// The two ways to connect: the connect operation on the pool (a future), and `connectNow`, which
// blocks its caller (run on a thread of its own here, so that the test can act meanwhile).
enum class ConnectForm { onThePool, onTheCallingThread };

template <class Medium>
std::future<bool> startConnect(const std::shared_ptr<Medium>& medium,
                               const foundation::vorant::common::EndpointOptions& options, ConnectForm form) {
  if (form == ConnectForm::onThePool) return medium->connectToServer(options);
  return std::async(std::launch::async, [medium, options] { return medium->connectNow(options); });
}

// Against a listener at `endPoint` with room for one waiting connection and nobody accepting: a
// first connect is answered (its medium is returned), a second one finds the queue full and ends
// false at its deadline, with its medium closed.
template <class Medium>
std::shared_ptr<Medium> expectFullQueueEndsAtTheDeadline(
    const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
    const foundation::vorant::common::EndPoint& endPoint, ConnectForm form) {
  using foundation::vorant::common::EndpointOptions;
  auto first = Medium::create(pool);
  auto firstConnected = startConnect(first, EndpointOptions(endPoint), form);
  EXPECT_TRUE(valueOf(firstConnected));
  auto second = Medium::create(pool);
  auto secondConnected =
      startConnect(second, EndpointOptions(endPoint).setConnectTimeout(std::chrono::milliseconds(200)), form);
  EXPECT_FALSE(valueOf(secondConnected));
  EXPECT_FALSE(second->isOpen());
  return first;
}

}  // namespace media_test
