#pragma once
// A child process, started in the constructor with posix_spawn.
//
// The child gets the command's program and arguments, the context's environment and the
// descriptors that the context says (see context.hpp); its signal mask is empty and every signal
// has its default disposition, whatever the parent ignores or blocks. A program that cannot be
// started (missing, not executable, a named descriptor that is not open) makes the constructor
// throw std::system_error ("Unable to start <program>: <reason>"); no child is left behind.
//
// Ending: `terminate` sends SIGTERM, `kill` SIGKILL; `join` waits for the end; `exit_status`
// waits too and gives the exit code, or 128 + the signal number for a child ended by a signal.
// After the child was waited for, `terminate` and `kill` do nothing (its ID may belong to
// another process by then; no signal is sent to it). `detach` gives the child up: it runs on
// and is reaped in the background when it ends; every later call but `id` throws
// std::logic_error "process detached". A process destroyed while neither waited for nor
// detached is detached.
//
// Thread safety: every member may be called from any thread, also concurrently; `join` and
// `exit_status` block only their caller. A signal is never sent after the child was reaped.

#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"

#include <sys/types.h>

#include <mutex>

namespace foundation::core::process {

class process {
 public:
  process(const command& cmd, const context& ctx);
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  /// The child's process ID.
  pid_t id() const noexcept { return pid_; }

  /// True until the child has ended.
  bool running();

  /// Sends SIGTERM.
  void terminate();
  /// Sends SIGKILL.
  void kill();
  /// Waits until the child has ended; returns at once when it was waited for already.
  void join();
  /// Gives the child up (see above).
  void detach();
  /// Waits until the child has ended; its exit code, or 128 + signal number.
  int exit_status();

 private:
  void privateSignal(int signal);
  void privateCheckAttached() const;  // requires mutex_
  void privateReap(int options);      // requires mutex_

  const pid_t pid_;
  std::mutex mutex_;  // guards the state below
  bool reaped_ = false;
  bool detached_ = false;
  int exitStatus_ = 0;
};

}  // namespace foundation::core::process
