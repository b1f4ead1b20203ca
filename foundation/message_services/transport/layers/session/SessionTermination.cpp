// Session: the end of a connection (terminate and its completion, cancel) and the ping.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/session/ChildProcess.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <exception>
#include <stdexcept>

namespace foundation::msg_svc::transport::layers::session {

std::shared_future<unsigned int> Session::terminate(bool detach) {
  boost::shared_ptr<TransportMonitor> monitor;
  std::shared_future<unsigned int> termination;
  {
    std::lock_guard lock(mutex_);
    if (!termination_.valid()) {
      // The future holds the session weakly: the session keeps its own future.
      termination_ = std::async(std::launch::deferred,
                                [weakSelf = weak_from_this(), detach]() -> unsigned int {
                                  const auto self = weakSelf.lock();
                                  return self ? self->privateCompleteTermination(detach) : 0u;
                                })
                         .share();
      monitor = privateMonitor();
    }
    termination = termination_;
  }
  if (monitor) monitor->terminate();
  return termination;
}

unsigned int Session::privateCompleteTermination(bool detach) {
  std::unique_lock lock(mutex_, std::defer_lock);
  return privateCompleteTermination(detach, lock);
}

unsigned int Session::privateCompleteTermination(bool detach, std::unique_lock<std::mutex>& lock) {
  const bool heldByCaller = lock.owns_lock();
  if (!heldByCaller) lock.lock();
  // Joining the monitor thread from itself cannot work: the termination future must be waited on
  // elsewhere.
  FOUNDATION_ASSERT(monitorThread_.get_id() != std::this_thread::get_id());
  const auto monitor = privateMonitor();
  std::thread thread = std::move(monitorThread_);
  std::unique_ptr<ChildProcess> child = std::move(child_);
  lock.unlock();

  // Back to the caller's locking state with the monitor released, also when the child fails.
  struct Restore {
    Session& session;
    std::unique_lock<std::mutex>& lock;
    bool held;
    ~Restore() {
      lock.lock();
      session.privateSetMonitor({});
      if (!held) lock.unlock();
    }
  } restore{*this, lock, heldByCaller};

  if (thread.joinable()) {
    if (monitor && monitor->serviceLoopEnded().wait_for(terminationTimeout) != std::future_status::ready) {
      // The partner has not finished its part of the termination: end this side now.
      logger_.log(foundation::log::level::error, "Session::privateCompleteTermination(", type_,
                  "): the termination did not complete in time; cancelling the connection");
      monitor->cancel();
    }
    thread.join();
  }
  unsigned int result = 0;
  if (child) {
    if (detach) {
      child->detach();
    } else {
      const ChildProcess::Outcome outcome = child->awaitEnd(ChildProcess::exitTimeout, ChildProcess::terminateTimeout);
      if (outcome.ending != ChildProcess::Ending::exited) {
        logger_.log(foundation::log::level::error, "Session::privateCompleteTermination(", type_,
                    "): the child did not end in time; ended it with ",
                    outcome.ending == ChildProcess::Ending::terminated ? "SIGTERM" : "SIGKILL");
      }
      result = static_cast<unsigned int>(outcome.status);
    }
  }
  return result;
}

void Session::cancel() {
  if (const auto monitor = privateMonitor()) monitor->cancel();
}

std::future<std::string> Session::ping(const std::string& text) {
  if (const auto monitor = privateMonitor()) return monitor->ping(text);
  std::promise<std::string> failed;
  failed.set_exception(std::make_exception_ptr(std::logic_error("Session has been terminated")));
  return failed.get_future();
}

}  // namespace foundation::msg_svc::transport::layers::session
