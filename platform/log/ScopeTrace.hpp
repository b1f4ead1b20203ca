#pragma once
// Records the entry and the exit of a function scope at level `scope` (32) of a logger:
// "<operation> entry" when constructed, "<operation> exit" when destroyed.
//
// Ownership and thread safety: a scope object lives on one thread's stack and refers to a logger
// that outlives it; the logger itself may be shared by any number of threads.

#include "platform/log/Logger.hpp"

#include <string>

namespace foundation::log {

class ScopeTrace {
 public:
  ScopeTrace(const Logger& logger, std::string operation);
  ~ScopeTrace();
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

 private:
  const Logger& logger_;
  std::string operation_;
};

}  // namespace foundation::log
