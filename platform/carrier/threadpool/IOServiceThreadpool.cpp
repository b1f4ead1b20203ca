#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <algorithm>
#include <exception>

namespace foundation::vorant::threadpool {

boost::asio::io_context& IOServiceThreadpool::parkingContext() {
  // Never destroyed: sockets parked in it may be closed by their owners until the very end.
  static boost::asio::io_context* const context = [] {
    auto* made = new boost::asio::io_context(1);
    // A socket object makes the io_context open its reactor's descriptors now, once.
    const boost::asio::local::stream_protocol::socket opener(*made);
    return made;
  }();
  return *context;
}

std::shared_ptr<IOServiceThreadpool> IOServiceThreadpool::create(std::size_t threads) {
  parkingContext();
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::shared_ptr<IOServiceThreadpool> pool(new IOServiceThreadpool(threads));
  pool->privateStart();
  return pool;
}

IOServiceThreadpool::IOServiceThreadpool(std::size_t threads)
    : core_(std::make_shared<Core>(static_cast<int>(threads))), threadCount_(threads) {}

IOServiceThreadpool::~IOServiceThreadpool() {
  // The last owner may be a handler on one of the pool's own threads: that thread cannot join
  // itself, so it is detached and leaves once the handler returns to the stopped io_context.
  privateStop(runningInThisThread());
}

void IOServiceThreadpool::privateStart() {
  std::lock_guard lock(mutex_);
  core_->work.emplace(core_->ioContext.get_executor());
  threads_.reserve(threadCount_);
  for (std::size_t i = 0; i < threadCount_; ++i) {
    threads_.emplace_back([core = core_] { privateRun(*core); });
  }
  core_->reactor->start();
}

// A handler that throws must not take the process down with it (its input may come from a
// partner): the failure is recorded and the thread goes back to running handlers.
void IOServiceThreadpool::privateRun(Core& core) {
  for (;;) {
    try {
      core.ioContext.run();
      return;
    } catch (const std::exception& e) {
      core.logger.log(foundation::log::level::error, "IOServiceThreadpool::run: handler failed: ", e.what());
    } catch (...) {
      core.logger.log(foundation::log::level::error,
                      "IOServiceThreadpool::run: handler failed with an unknown exception");
    }
  }
}

void IOServiceThreadpool::stop() {
  FOUNDATION_ASSERT(!runningInThisThread());
  privateStop(false);
}

void IOServiceThreadpool::privateStop(bool detachSelf) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    core_->work.reset();
    core_->ioContext.stop();
    core_->reactor->stop();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (detachSelf && t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  core_->reactor->join(detachSelf);
  // No other thread runs a handler now. Destroying the pending ones releases the objects they
  // hold; those objects' sockets and timers stay usable until the io_context itself goes.
  core_->ioContext.shutdown();
  core_->reactor->dropArmed();
}

}  // namespace foundation::vorant::threadpool
