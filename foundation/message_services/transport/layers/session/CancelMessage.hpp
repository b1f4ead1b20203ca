#pragma once
// CancelMessage: the monitor's local request to itself to end this side at once (a local cancel, or
// the connection broke under it). No fields; never leaves the process: no serializer, no wire form.
//
// Thread safety: immutable once built.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"

namespace foundation::msg_svc::transport::layers::session {

class CancelMessage : public exchange::ActorMessage<CancelMessage, TransportMonitor> {
 public:
  CancelMessage();
  ~CancelMessage() override;
};

}  // namespace foundation::msg_svc::transport::layers::session
