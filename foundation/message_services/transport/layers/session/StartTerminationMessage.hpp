#pragma once
// StartTerminationMessage: the monitor's local request to itself to start the orderly termination.
// No fields; never leaves the process: no serializer, no wire form.
//
// Thread safety: immutable once built.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"

namespace foundation::msg_svc::transport::layers::session {

class StartTerminationMessage : public exchange::ActorMessage<StartTerminationMessage, TransportMonitor> {
 public:
  StartTerminationMessage();
  ~StartTerminationMessage() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
