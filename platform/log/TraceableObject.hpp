#pragma once
// An object that the trace logger can follow across processes: a log identifier that travels with
// it (exchange messages carry it on the wire as "logID") and a flag that says whether tracing is
// enabled for it. Messages start with tracing disabled and an empty identifier.
//
// Thread safety: none of its own; an object is configured before it is shared.

#include <string>

namespace foundation::log {

class TraceableObject {
 public:
  TraceableObject() = default;
  TraceableObject(const TraceableObject&) = default;
  TraceableObject& operator=(const TraceableObject&) = default;
  virtual ~TraceableObject() = default;

  bool isLogEnabled() const { return logEnabled_; }
  void setLogEnabled(bool enabled) { logEnabled_ = enabled; }

  const std::string& logID() const { return logID_; }
  void setLogID(std::string id) { logID_ = std::move(id); }

 private:
  bool logEnabled_ = false;
  std::string logID_;
};

}  // namespace foundation::log
