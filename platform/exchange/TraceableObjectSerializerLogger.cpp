#include "platform/exchange/TraceableObjectSerializerLogger.hpp"

namespace foundation::msg_svc::exchange {

foundation::log::TraceLogger& TraceableObjectSerializerLogger::getLogger() {
  // Never destroyed: serializers and queues may trace while other statics are torn down.
  static auto* const logger = new foundation::log::TraceLogger("TraceableObjectSerializerLogger");
  return *logger;
}

}  // namespace foundation::msg_svc::exchange
