#pragma once
// What the fuzz targets over a connection share: the one thread pool of the process, a byte
// stream over a local socket pair whose far end the target drives synchronously, and bounded
// waits.
//
// The pool is made once per process (the engine calls a target millions of times) and never
// stopped; it stays reachable, so leak checks do not count it. Each input gets a fresh socket
// pair. The far end is a blocking socket on an io_context that nobody runs.
//
// Thread safety: `pool()` may be called from any thread; a Connection belongs to one thread.

#include "fuzz/FuzzCheck.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace fuzz_support {

namespace asio = boost::asio;
using foundation::vorant::carrier::stream::AsyncStream;
using foundation::vorant::carrier::stream::StreamAPI;
using foundation::vorant::threadpool::IOServiceThreadpool;

/// Longest wait for anything a connection must do on its own; beyond it the input hangs.
inline constexpr std::chrono::seconds bound{10};

inline const std::shared_ptr<IOServiceThreadpool>& pool() {
  static const std::shared_ptr<IOServiceThreadpool> instance = IOServiceThreadpool::create(2);
  return instance;
}

/// A medium over one end of a local socket pair, as the carrier's media expose theirs.
class PairMedium {
 public:
  explicit PairMedium(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  asio::local::stream_protocol::socket& socket() { return socket_; }

 private:
  asio::local::stream_protocol::socket socket_;
};

/// A byte stream on the pool and the blocking socket at its far end.
class Connection {
 public:
  Connection() : peer_(peerContext_) {
    asio::local::stream_protocol::socket near(pool()->ioContext());
    asio::local::connect_pair(near, peer_);
    stream_ = AsyncStream<PairMedium>::create(std::make_shared<PairMedium>(std::move(near)), pool());
  }

  const std::shared_ptr<StreamAPI>& stream() const { return stream_; }

  /// Writes the bytes to the far end; stops quietly when the near end has closed.
  void send(const void* data, std::size_t size) {
    boost::system::error_code ignored;
    asio::write(peer_, asio::buffer(data, size), ignored);
  }

  /// Ends the far end's sending: the near end reads the end of the stream.
  void closeSending() {
    boost::system::error_code ignored;
    peer_.shutdown(asio::local::stream_protocol::socket::shutdown_send, ignored);
  }

  /// Gives up the near end; the far end stays open until the connection object goes.
  std::weak_ptr<StreamAPI> release() {
    std::weak_ptr<StreamAPI> weak = stream_;
    stream_.reset();
    return weak;
  }

 private:
  asio::io_context peerContext_;
  asio::local::stream_protocol::socket peer_;
  std::shared_ptr<StreamAPI> stream_;
};

/// Waits at most `bound` for the future.
template <class Future>
bool readyWithin(const Future& future) {
  return future.wait_for(bound) == std::future_status::ready;
}

/// The value of a future that may be deferred (its body then runs on the first thread that waits
/// for it), waiting at most `bound`: the wait runs on a helper thread. A wait that does not end
/// in time is a hang; the process aborts then, leaving the helper behind.
template <class Future>
void getWithin(const Future& future) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread waiter([future, done] {
    try {
      future.get();
    } catch (...) {
      // The caller asks only that the wait ends; what the future holds is its own business.
    }
    done->set_value();
  });
  if (ended.wait_for(bound) != std::future_status::ready) {
    waiter.detach();
    FUZZ_CHECK(!"the future was not ready in time");
  }
  waiter.join();
}

/// Waits at most `bound` until nothing holds the object any more (pending handlers on the pool
/// drop their references shortly after a connection ended). An object still held then is kept
/// by a cycle or by an operation that never ends.
template <class T>
bool goneWithin(const std::weak_ptr<T>& weak) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace fuzz_support
