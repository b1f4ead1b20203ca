#pragma once
// waitBounded: a wait of at most a given time on a shared future, also on a deferred one.
//
// A deferred future (the terminations of the streams are deferred: their last step runs on the
// thread that waits) cannot be waited for with a limit on the calling thread: `wait_for` answers
// `deferred` at once. Such a future is then waited for on a helper thread of its own; when the
// limit passes first, the helper is left to finish the wait on its own (it holds the future and
// what the future's work holds until then) and the caller goes on.
//
// Thread safety: any thread; the helper thread runs the deferred work.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace foundation::msg_svc::transport::layers::session {

/// True once `future` is ready within `limit`, false when the limit passed first. The future's
/// exception, if it holds one, propagates.
inline bool waitBounded(const std::shared_future<void>& future, std::chrono::milliseconds limit) {
  const std::future_status status = future.wait_for(limit);
  if (status == std::future_status::ready) {
    future.get();
    return true;
  }
  if (status == std::future_status::timeout) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([future, done] {
    try {
      future.get();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (ended.wait_for(limit) != std::future_status::ready) return false;
  ended.get();
  return true;
}

}  // namespace foundation::msg_svc::transport::layers::session
