#pragma once
// Process-wide configuration of the diagnostic logger, set by the host through calls; the library
// reads no environment variable or file. By default every mask is empty and nothing is printed.
//
// Thread safety: every function may be called from any thread at any time. A sink is called
// outside every lock of this module; it may be called from several threads at once and must be
// thread-safe itself.

#include <functional>
#include <string>
#include <string_view>

namespace foundation::log {

/// Receives every record that passes its channel's mask: (level bit, channel, text).
using Sink = std::function<void(unsigned level, std::string_view channel, std::string_view text)>;

class LogConfig {
 public:
  /// Replaces the sink; an empty function restores the default sink (standard error).
  static void setSink(Sink sink);
  /// Mask used by every channel that has no mask of its own.
  static void setDefaultMask(unsigned mask);
  /// Mask of one channel (a full class name such as "foundation::...::Session").
  static void setChannelMask(const std::string& channel, unsigned mask);
  /// Back to the start state: default sink, all masks empty.
  static void reset();

  /// The mask that applies to a channel now.
  static unsigned maskFor(std::string_view channel);
  /// Changes on every configuration call; loggers use it to refresh their cached mask.
  static unsigned long long generation();
  /// Passes a record to the current sink (no mask check).
  static void emit(unsigned level, std::string_view channel, std::string_view text);
};

}  // namespace foundation::log
