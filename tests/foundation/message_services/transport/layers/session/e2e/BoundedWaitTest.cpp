// The bounded wait on shared futures, deferred ones included.

#include "foundation/message_services/transport/layers/session/BoundedWait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

using foundation::msg_svc::transport::layers::session::waitBounded;
using std::chrono::milliseconds;

TEST(BoundedWait, ReturnsForReadyDeferredAndFailingFutures) {
  std::promise<void> ready;
  ready.set_value();
  EXPECT_TRUE(waitBounded(ready.get_future().share(), milliseconds(0)));

  bool ran = false;
  EXPECT_TRUE(waitBounded(std::async(std::launch::deferred, [&ran] { ran = true; }).share(), milliseconds(10000)));
  EXPECT_TRUE(ran);

  const auto failing = std::async(std::launch::deferred, [] { throw std::runtime_error("failed"); }).share();
  EXPECT_THROW(waitBounded(failing, milliseconds(10000)), std::runtime_error);
}

TEST(BoundedWait, GivesUpOnAFutureThatDoesNotEndInTime) {
  std::promise<void> never;
  EXPECT_FALSE(waitBounded(never.get_future().share(), milliseconds(50)));

  // A deferred future whose work blocks: the caller goes on; the helper ends when it is released.
  auto release = std::make_shared<std::promise<void>>();
  const auto blocked = std::async(std::launch::deferred, [gate = release->get_future().share()] { gate.get(); }).share();
  EXPECT_FALSE(waitBounded(blocked, milliseconds(50)));
  release->set_value();
  EXPECT_TRUE(waitBounded(blocked, milliseconds(10000)));
}

}  // namespace
