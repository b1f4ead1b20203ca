#pragma once
// HelloMessage: the first message of every session. The client names its exchange and its
// software and offers the message protocols it wants to speak, one MessageProtocolConfig each, in
// its own order. An actor message of the TransportMonitor (the server's monitor negotiates it).
//
// Wire text: {"hello":{"logID":..., "protocolConfigurations":[...], "senderExchangeName":...,
// "softwareName":..., "softwareVersion":...}}, each member written only when non-empty ("logID"
// only when tracing is enabled for the message); a hello without sender name and without
// configurations is the empty text.
//
// Thread safety: immutable once built; shared as boost::shared_ptr<const Message>.

#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class HelloMessage : public exchange::ActorMessage<HelloMessage, TransportMonitor> {
 public:
  HelloMessage();
  /// Note the order: the configurations come before the software description.
  HelloMessage(const std::string& senderExchangeName, const std::vector<MessageProtocolConfig>& protocolConfigurations,
               const std::string& softwareName, const std::string& softwareVersion);
  ~HelloMessage() override;

  const std::string& senderExchangeName() const { return senderExchangeName_; }
  const std::string& softwareName() const { return softwareName_; }
  const std::string& softwareVersion() const { return softwareVersion_; }
  const std::vector<MessageProtocolConfig>& protocolConfigurations() const { return protocolConfigurations_; }

  /// Base text, padding, the wire text, newline (runs the logID step for writing).
  std::ostream& toString(std::ostream& os, int indent) const override;

  /// The wire text (runs the logID step for writing).
  std::string toJson() const;
  /// Reads the wire text: null unless the text is exactly one JSON object describing a hello with
  /// a sender name or a configuration. The body is the object of "hello", or the whole object
  /// when it has no such member. Wrongly typed members throw the value-conversion error
  /// (std::runtime_error); ill-typed or invalid configurations are dropped.
  static boost::shared_ptr<const HelloMessage> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::string senderExchangeName_;
  std::string softwareName_;
  std::string softwareVersion_;
  std::vector<MessageProtocolConfig> protocolConfigurations_;
};

}  // namespace foundation::msg_svc::transport::layers::session
