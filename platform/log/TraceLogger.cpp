/*
 * Turns one event of a traceable object into a single text record, adding a separating space only
 * before a detail that isn't empty.
 */
#include "platform/log/TraceLogger.hpp"

namespace foundation::log {

TraceLogger::TraceLogger(std::string name) : name_(std::move(name)), logger_("foundation::log::TraceLogger") {}

void TraceLogger::log(const TraceableObject& object, int event, std::string_view detail, std::string_view where) const {
  // The channel's trace bit must be set as well.
  if (!isEnabled()) return;
  logger_.log(level::trace, name_, " event=", event, " logID=", object.logID(), detail.empty() ? "" : " ", detail,
              where.empty() ? "" : " ", where);
}

}  // namespace foundation::log
