#pragma once
// The carrier's thread pool: one Boost.Asio io_context run by N threads, and a ReadinessReactor
// of at most N reader threads (started as needed) that wait for the byte streams' sockets. Every
// handler of the carrier (socket I/O, frame handlers, accept handlers, timers) runs on one of
// these threads: a direct read's completion (and the frame handlers it runs) on the reader thread
// that saw the socket readable, everything else on the io_context's threads (a byte stream's
// queued reads and writes go on with their system calls on the reader threads while they wait
// for the socket, and post their completions to the io_context).
//
// Lifetime: `create` starts the threads; `stop` ends them and waits until they have left.
// `stop` is idempotent and must not be called from a pool thread (a waiting stop inside a handler
// would wait for itself): that is a fatal assertion. The destructor stops too; when the last
// owner goes away on a pool thread, that one thread is detached instead of joined.
//
// A handler that throws does not end its thread: the exception is recorded at the error level on
// the pool's channel (on a reader thread: the reactor's) and the thread goes on running handlers.
//
// Thread safety: every member may be called from any thread.

#include "platform/carrier/threadpool/ReadinessReactor.hpp"
#include "platform/log/Logger.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace foundation::vorant::threadpool {

class IOServiceThreadpool : public std::enable_shared_from_this<IOServiceThreadpool> {
 public:
  /// Starts `threads` threads; 0 means the hardware concurrency, and never fewer than 2.
  static std::shared_ptr<IOServiceThreadpool> create(std::size_t threads = 0);

  ~IOServiceThreadpool();
  IOServiceThreadpool(const IOServiceThreadpool&) = delete;
  IOServiceThreadpool& operator=(const IOServiceThreadpool&) = delete;

  boost::asio::io_context& ioContext() { return core_->ioContext; }
  boost::asio::io_context::executor_type executor() { return core_->ioContext.get_executor(); }

  /// An io_context that no thread ever runs, shared by the process and never destroyed: a byte
  /// stream whose socket the reader threads serve parks its medium's socket there, so that the
  /// socket stays open for blocking calls while no io_context thread waits for it. Its
  /// descriptors are opened with the first pool.
  static boost::asio::io_context& parkingContext();

  /// The reader threads that wait for the byte streams' sockets.
  ReadinessReactor& reactor() { return *core_->reactor; }

  /// The io_context's threads (the reader threads come on top, up to as many).
  std::size_t threadCount() const { return threadCount_; }

  /// True when the calling thread is one of the pool's threads (a reader thread included).
  bool runningInThisThread() {
    return core_->ioContext.get_executor().running_in_this_thread() || core_->reactor->runningInThisThread();
  }

  /// Runs `f` on a pool thread, never inline in the call.
  template <class F>
  void post(F&& f) {
    boost::asio::post(core_->ioContext, std::forward<F>(f));
  }

  /// Stops the io_context and the reader threads and joins every thread. Pending handlers are not
  /// run: they are destroyed (direct reads waiting on the reactor are dropped), so that what they
  /// hold (objects that hold this pool among them) is released and their sockets close. Work
  /// started on the pool after `stop` is never run either.
  void stop();

 private:
  explicit IOServiceThreadpool(std::size_t threads);
  void privateStart();
  void privateStop(bool detachSelf);
  struct Core;
  static void privateRun(Core& core);

  // An io_context whose pending handlers can be destroyed before the io_context itself: objects
  // that hold the pool are often held by handlers of its own io_context, a cycle that only the
  // destruction of those handlers breaks.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    using io_context::shutdown;
  };

  // The io_context lives in a block that every pool thread co-owns, so that a thread detached by
  // a destructor running on it still has its io_context until it has left `run`.
  struct Core {
    explicit Core(int hint)
        : ioContext(hint),
          reactor(ReadinessReactor::create(static_cast<std::size_t>(hint))),
          logger("foundation::vorant::threadpool::IOServiceThreadpool") {}
    Context ioContext;
    std::shared_ptr<ReadinessReactor> reactor;
    foundation::log::Logger logger;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  };
  std::shared_ptr<Core> core_;
  std::size_t threadCount_;
  std::mutex mutex_;  // guards threads_ and the stopped state
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace foundation::vorant::threadpool
