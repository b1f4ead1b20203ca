#pragma once
// The trace logger: follows traceable objects through numbered events ("serialized" = 0,
// "deserialized" = 1, "queued" = 8, ...). When enabled, each event becomes one record on the
// diagnostic channel "foundation::log::TraceLogger" at level trace:
//   "<logger name> event=<n> logID=<id> <detail...>"
// Disabled by default; the host enables it through `setEnabled`.
//
// Thread safety: safe from any thread.

#include "platform/log/Logger.hpp"
#include "platform/log/TraceableObject.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace foundation::log {

class TraceLogger {
 public:
  explicit TraceLogger(std::string name);

  const std::string& name() const { return name_; }
  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

  /// Records `event` for `object`, with up to two details (for example an address and a place).
  void log(const TraceableObject& object, int event, std::string_view detail = {}, std::string_view where = {}) const;

 private:
  std::string name_;
  std::atomic<bool> enabled_{false};
  Logger logger_;
};

}  // namespace foundation::log
