#pragma once
// The diagnostic logger of one channel. Each class holds one, named by its full class name.
// A disabled level costs one atomic load and a compare; text is formatted only when the level is
// enabled for the channel.
//
// Thread safety: distinct and shared objects are safe; a logger may be used from any thread.

#include "platform/log/LogLevel.hpp"

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>

namespace foundation::log {

namespace detail {
// The generation of the log configuration: LogConfig bumps it on every change of sink or masks.
extern std::atomic<unsigned long long> logConfigGeneration;
}  // namespace detail

class Logger {
 public:
  explicit Logger(std::string channel);
  Logger(const Logger& other);
  Logger& operator=(const Logger&) = delete;

  const std::string& channel() const { return channel_; }

  /// Whether records of `level` (one bit) pass this channel's mask.
  bool isEnabled(unsigned level) const {
    const unsigned long long cached = cache_.load(std::memory_order_acquire);
    const unsigned long long generation = detail::logConfigGeneration.load(std::memory_order_acquire);
    const unsigned mask =
        (cached >> 32) == (generation & 0xFFFFFFFFull) ? static_cast<unsigned>(cached) : refreshMask();
    return (mask & level) != 0;
  }

  /// Writes `text` at `level` when the level is enabled.
  void write(unsigned level, std::string_view text) const;

  /// Streams every part into one record at `level`; nothing is formatted when it is disabled.
  template <class... Parts>
  void log(unsigned level, const Parts&... parts) const {
    if (!isEnabled(level)) return;
    std::ostringstream os;
    (os << ... << parts);
    writeEnabled(level, os.str());
  }

 private:
  void writeEnabled(unsigned level, std::string_view text) const;
  unsigned refreshMask() const;

  std::string channel_;
  // The cached mask and the configuration generation it was read at, in one word so that a
  // refresh racing with another can never pair an old mask with a newer generation:
  // (low 32 bits of the generation) << 32 | mask. 0 never matches (generations start at 1).
  mutable std::atomic<unsigned long long> cache_;
};

}  // namespace foundation::log
