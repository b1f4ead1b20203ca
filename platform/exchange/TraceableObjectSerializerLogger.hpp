#pragma once
// The trace logger of the serializers and queues of exchange messages: events 0 (serialized),
// 1 (deserialized) and 8 (queued). Disabled until the host enables it
// (`getLogger().setEnabled(true)`).
//
// Thread safety: `getLogger` may be called from any thread; the logger itself is thread-safe.

#include "platform/log/TraceLogger.hpp"

namespace foundation::msg_svc::exchange {

class TraceableObjectSerializerLogger {
 public:
  /// The one trace logger of the process, named "TraceableObjectSerializerLogger".
  static foundation::log::TraceLogger& getLogger();

  TraceableObjectSerializerLogger() = delete;
};

}  // namespace foundation::msg_svc::exchange
