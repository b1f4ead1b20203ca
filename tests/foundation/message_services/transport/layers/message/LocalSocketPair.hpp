#pragma once
// Test support: two connected byte streams over a local socket pair, and bounded waits.

#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "tests/support/FutureWaits.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace message_test {

/// A medium over one end of a local socket pair.
struct LocalMedium {
  explicit LocalMedium(boost::asio::io_context& io) : socket_(io) {}
  boost::asio::local::stream_protocol::socket& socket() { return socket_; }
  boost::asio::local::stream_protocol::socket socket_;
};

struct StreamPair {
  std::shared_ptr<foundation::vorant::carrier::stream::StreamAPI> first;
  std::shared_ptr<foundation::vorant::carrier::stream::StreamAPI> second;
};

inline StreamPair makeStreamPair(const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool) {
  using Stream = foundation::vorant::carrier::stream::AsyncStream<LocalMedium>;
  auto a = std::make_shared<LocalMedium>(pool->ioContext());
  auto b = std::make_shared<LocalMedium>(pool->ioContext());
  boost::asio::local::connect_pair(a->socket(), b->socket());
  return {Stream::create(a, pool), Stream::create(b, pool)};
}

inline constexpr std::chrono::seconds waitLimit{20};

/// The future's value, or a test failure (and T{}) when it is not ready within the limit.
template <class T>
T getWithin(std::future<T>& future) {
  if (future.wait_for(waitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "future not ready within the limit";
    return T{};
  }
  return future.get();
}

/// Runs a (possibly deferred) shared future on a thread of its own and waits for it within the
/// limit; true when it completed without an exception.
inline bool waitWithin(const std::shared_future<void>& future) { return test_support::settleWithin(future, waitLimit); }

}  // namespace message_test
