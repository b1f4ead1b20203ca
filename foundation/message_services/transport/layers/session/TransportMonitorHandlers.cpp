// The monitor's message handlers. Until the monitor owns a connection (its data, queue, postal
// carrier and termination come with the session), every handler accepts its message and answers
// no reply.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"

#include "foundation/message_services/transport/layers/session/CancelMessage.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartPingMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartTerminationMessage.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"

namespace foundation::msg_svc::transport::layers::session {

TransportMonitor::ReplyPtr TransportMonitor::operator()(const HelloMessage&, const exchange::Routing&) { return {}; }

TransportMonitor::ReplyPtr TransportMonitor::operator()(const HelloReply&, const exchange::Routing&) { return {}; }

TransportMonitor::ReplyPtr TransportMonitor::operator()(const PingMessage&, const exchange::Routing&) { return {}; }

TransportMonitor::ReplyPtr TransportMonitor::operator()(const StartPingMessage&, const exchange::Routing&) {
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const ErrorMessage&, const exchange::Routing&) { return {}; }

TransportMonitor::ReplyPtr TransportMonitor::operator()(const StartTerminationMessage&, const exchange::Routing&) {
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const TerminateMessage&, const exchange::Routing&) {
  return {};
}

TransportMonitor::ReplyPtr TransportMonitor::operator()(const CancelMessage&, const exchange::Routing&) { return {}; }

}  // namespace foundation::msg_svc::transport::layers::session
