#pragma once
// StartPingMessage: the monitor's local request to itself to send a probe to the partner. It
// carries the text to ping with and the promise whose future `TransportMonitor::ping` returned to
// its caller; the answer's text fulfils the promise. Never leaves the process: no serializer, no
// wire form.
//
// Thread safety: immutable once built; the promise is set on the monitor thread only.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"

#include <future>
#include <memory>
#include <string>

namespace foundation::msg_svc::transport::layers::session {

class StartPingMessage : public exchange::ActorMessage<StartPingMessage, TransportMonitor> {
 public:
  StartPingMessage(const std::string& message, std::shared_ptr<std::promise<std::string>> promise);
  ~StartPingMessage() override;

  const std::string& message() const { return message_; }
  const std::shared_ptr<std::promise<std::string>>& promise() const { return promise_; }

 private:
  std::string message_;
  std::shared_ptr<std::promise<std::string>> promise_;
};

}  // namespace foundation::msg_svc::transport::layers::session
