#pragma once
// ErrorMessageSerializer: tag "s:ErrorMessage", wire version (1, 0); the message is one TaggedFrame of type 26
// holding its JSON text (see ErrorMessage).
// Only ErrorMessages are written (anything else stops the process). Never reads as null: an
// unreadable payload is the error "Undefined, missing error.".
//
// Thread safety: stateless; shared read-only through registries by every stream.

#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageSerializer.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

class ErrorMessageSerializer : public SessionMessageSerializer<ErrorMessage> {
 public:
  static const std::string frameTag;  ///< "s:ErrorMessage"

  ErrorMessageSerializer();
  ErrorMessageSerializer(const ErrorMessageSerializer& other) = default;
  ~ErrorMessageSerializer() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
