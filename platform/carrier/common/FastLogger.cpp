/*
 * Keeps recent failure records in a bounded queue and passes each one to a diagnostic logger.
 * Readers get copies, so later calls to log or clear do not affect what they hold.
 */
#include "platform/carrier/common/FastLogger.hpp"

#include "platform/log/LogLevel.hpp"

#include <algorithm>

namespace foundation::vorant::common {

std::shared_ptr<FastLogger> FastLogger::instance() {
  static const std::shared_ptr<FastLogger> logger = create(defaultCapacity);
  return logger;
}

std::shared_ptr<FastLogger> FastLogger::create(std::size_t capacity) {
  return std::shared_ptr<FastLogger>(new FastLogger(capacity));
}

// A capacity of 0 is raised to 1; otherwise log would call pop_front on an empty queue.
FastLogger::FastLogger(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      logger_("foundation::vorant::common::FastLogger") {}

std::shared_ptr<const std::string> FastLogger::save(std::string_view text) const {
  return std::make_shared<const std::string>(text);
}

void FastLogger::log(std::string_view className, std::string_view operation, std::string_view kind,
                     std::string_view text) {
  Record record{std::chrono::system_clock::now(), std::string(className), std::string(operation),
                std::string(kind), std::string(text)};
  // Runs before the record is moved into the queue, and outside the lock so that diagnostic output
  // does not hold up readers.
  logger_.log(foundation::log::level::error, record.className, "::", record.operation, " ",
              record.kind, ": ", record.text);
  std::lock_guard lock(mutex_);
  // One removal is enough because the size never exceeds the capacity. With capacity 2, a third
  // record leaves two held and a count of 3.
  if (records_.size() == capacity_) records_.pop_front();
  records_.push_back(std::move(record));
  ++count_;
}

std::vector<FastLogger::Record> FastLogger::records() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

std::uint64_t FastLogger::recordCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FastLogger::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  count_ = 0;
}

}  // namespace foundation::vorant::common
