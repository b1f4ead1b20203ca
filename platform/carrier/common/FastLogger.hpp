#pragma once
// FastLogger: a bounded in-memory record of recent transport failures. Each record holds four
// texts (class, operation, kind, text) and the time it was made; when the capacity is reached the
// oldest record is dropped. A host or a test reads the records back with `records()`. Every record
// is also written at the error level of the diagnostic channel
// "foundation::vorant::common::FastLogger" (off unless the host turns it on).
//
// Ownership: `instance()` returns the process's shared logger; `create` makes a private one.
//
// Thread safety: every member may be called from any thread; one mutex guards the records and is
// held only while a record is copied in or out.

#include "platform/log/Logger.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::vorant::common {

class FastLogger : public std::enable_shared_from_this<FastLogger> {
 public:
  struct Record {
    std::chrono::system_clock::time_point time;
    std::string className;
    std::string operation;
    std::string kind;
    std::string text;
  };

  static constexpr std::size_t defaultCapacity = 256;

  /// The process's logger, created on first use.
  static std::shared_ptr<FastLogger> instance();

  /// A logger of its own (for tests and hosts that want their own record).
  static std::shared_ptr<FastLogger> create(std::size_t capacity = defaultCapacity);

  /// Keeps a copy of a transient text (for example an exception's what()) that stays valid for as
  /// long as the caller holds the returned pointer; pass it on to `log`.
  std::shared_ptr<const std::string> save(std::string_view text) const;

  /// Appends one record; the texts are copied.
  void log(std::string_view className, std::string_view operation, std::string_view kind,
           std::string_view text);

  /// The records held, oldest first.
  std::vector<Record> records() const;

  /// Number of records logged since creation or the last `clear`, dropped ones included.
  std::uint64_t recordCount() const;

  std::size_t capacity() const { return capacity_; }

  /// Drops every record.
  void clear();

 private:
  explicit FastLogger(std::size_t capacity);

  const std::size_t capacity_;
  foundation::log::Logger logger_;
  mutable std::mutex mutex_;  // guards records_ and count_
  std::deque<Record> records_;
  std::uint64_t count_ = 0;
};

}  // namespace foundation::vorant::common
