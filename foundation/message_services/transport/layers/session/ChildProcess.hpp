#pragma once
// ChildProcess: the holder of a server process that a client session launched. The session owns
// the holder (`Session::child_`); the holder owns the process until the process was waited for or
// detached. Every operation does nothing (answers 0) while no process is held.
//
// The session launches into the holder (`launch`, which stores the started process), reports the
// child's ID, kills it, and at termination either detaches it or waits, bounded, for its end
// (`awaitEnd`: a child that does not end by itself is sent SIGTERM, then SIGKILL).
//
// Thread safety: every member may be called from any thread; the holder's mutex guards which
// process is held. The process object is itself thread-safe and is shared: `wait` and
// `exitStatus` take a reference under the mutex and wait for the child outside it, so that
// `terminate` and `kill` from another thread reach a child that is being waited for. `id` reads
// an atomic copy of the process ID, so it never touches a process that another thread is
// releasing.

#include "platform/core/process/process.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace foundation::msg_svc::transport::layers::session {

class ChildProcess {
 public:
  using Process = foundation::core::process::process;

  /// How a child ended in `awaitEnd`: by itself, after SIGTERM, or after SIGKILL.
  enum class Ending { exited, terminated, killed };
  struct Outcome {
    int status = 0;  ///< exit code, or 128 + signal number
    Ending ending = Ending::exited;
  };

  /// The bounds of a session's wait for its child at termination: the child's own end, then the
  /// end after SIGTERM; after SIGKILL the wait is unbounded (the kernel ends the child).
  static constexpr std::chrono::seconds exitTimeout{30};
  static constexpr std::chrono::seconds terminateTimeout{5};

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Runs `start` under the holder's mutex and keeps the process it returns (replacing none:
  /// a holder launches once). `start` is what creates the process, so that the pipe and the
  /// command line are made under the same lock.
  template <class Start>
  void launch(Start&& start) {
    std::lock_guard lock(mutex_);
    process_ = std::forward<Start>(start)();
    pid_.store(process_ ? process_->id() : 0, std::memory_order_release);
  }

  /// True while a process is held.
  bool hasProcess() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(process_);
  }

  /// Sends SIGTERM; every exception is swallowed.
  void terminate() noexcept { privateSignal(&Process::terminate); }

  /// Sends SIGKILL; every exception is swallowed.
  void kill() noexcept { privateSignal(&Process::kill); }

  /// Waits for the child's end (without holding the mutex), then releases the process. Errors of
  /// the wait propagate.
  void wait() {
    const std::shared_ptr<Process> process = privateProcess();
    if (!process) return;
    process->join();
    std::lock_guard lock(mutex_);
    if (process_ == process) privateRelease();
  }

  /// Waits at most `limit` for the child's end; true once it has ended or without a process.
  /// The process stays held.
  bool waitFor(std::chrono::milliseconds limit) {
    const std::shared_ptr<Process> process = privateProcess();
    if (!process) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process->running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pollInterval);
    }
    return true;
  }

  /// Waits at most `exitLimit` for the child's end, then sends SIGTERM and waits at most
  /// `terminateLimit`, then sends SIGKILL and waits for the end; answers the exit status and the
  /// step that ended the child, and releases the process ({0, exited} without a process). Errors
  /// of the wait propagate.
  Outcome awaitEnd(std::chrono::milliseconds exitLimit, std::chrono::milliseconds terminateLimit) {
    Outcome outcome;
    if (!waitFor(exitLimit)) {
      terminate();
      outcome.ending = Ending::terminated;
      if (!waitFor(terminateLimit)) {
        kill();
        outcome.ending = Ending::killed;
      }
    }
    outcome.status = exitStatus();
    wait();
    return outcome;
  }

  /// Gives the child up (it runs on and is reaped in the background), then releases the process.
  void detach() {
    std::lock_guard lock(mutex_);
    if (!process_) return;
    process_->detach();
    privateRelease();
  }

  /// Waits for the child's end and answers its exit status (0 without a process). The process
  /// stays held; `wait` releases it.
  int exitStatus() {
    const std::shared_ptr<Process> process = privateProcess();
    return process ? process->exit_status() : 0;
  }

  /// The child's process ID; 0 without a process.
  long long id() const noexcept { return pid_.load(std::memory_order_acquire); }

 private:
  static constexpr std::chrono::milliseconds pollInterval{10};

  std::shared_ptr<Process> privateProcess() const {
    std::lock_guard lock(mutex_);
    return process_;
  }

  void privateSignal(void (Process::*send)()) noexcept {
    std::lock_guard lock(mutex_);
    if (!process_) return;
    try {
      (process_.get()->*send)();
    } catch (...) {
    }
  }

  void privateRelease() {
    process_.reset();
    pid_.store(0, std::memory_order_release);
  }

  mutable std::mutex mutex_;  // guards process_
  std::shared_ptr<Process> process_;
  std::atomic<pid_t> pid_{0};
};

}  // namespace foundation::msg_svc::transport::layers::session
