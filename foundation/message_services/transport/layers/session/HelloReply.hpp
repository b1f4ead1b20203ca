#pragma once
// HelloReply: the server's answer to a HelloMessage. It names the server's exchange, the
// transport identifier the server gave the connection (the client records it as its partner's),
// the server's software, and one MessageProtocolResolution per offered protocol, in the offer's
// order. An actor message of the TransportMonitor (the client's monitor installs what it names).
//
// Wire text: {"helloReply":{"logID":..., "protocolResolutions":[...], "senderExchangeName":...,
// "senderTransportID":"<id text>", "softwareName":..., "softwareVersion":...}}, each member
// written only when non-empty (the transport ID when it is not the null ID, "logID" when tracing
// is enabled for the message); a reply without sender name and without resolutions is the empty
// text.
//
// Thread safety: immutable once built; shared as boost::shared_ptr<const Message>.

#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"
#include "platform/exchange/IDType.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class HelloReply : public exchange::ActorMessage<HelloReply, TransportMonitor> {
 public:
  HelloReply();
  HelloReply(const std::string& senderExchangeName, const std::vector<MessageProtocolResolution>& protocolResolutions,
             exchange::IDType senderTransportID, const std::string& softwareName, const std::string& softwareVersion);
  ~HelloReply() override;

  const std::string& senderExchangeName() const { return senderExchangeName_; }
  const std::string& softwareName() const { return softwareName_; }
  const std::string& softwareVersion() const { return softwareVersion_; }
  exchange::IDType senderTransportID() const { return senderTransportID_; }
  const std::vector<MessageProtocolResolution>& protocolResolutions() const { return protocolResolutions_; }

  /// Base text, padding, the wire text, newline (runs the logID step for writing).
  std::ostream& toString(std::ostream& os, int indent) const override;

  /// The wire text (runs the logID step for writing).
  std::string toJson() const;
  /// Reads the wire text: null unless the text is exactly one JSON object describing a reply with
  /// a sender name or a resolution. The body is the object of "helloReply", or the whole object.
  /// A transport ID half that cannot be read is 0. Wrongly typed members throw the
  /// value-conversion error; ill-typed or invalid resolutions are dropped.
  static boost::shared_ptr<const HelloReply> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::string senderExchangeName_;
  std::string softwareName_;
  std::string softwareVersion_;
  exchange::IDType senderTransportID_;
  std::vector<MessageProtocolResolution> protocolResolutions_;
};

}  // namespace foundation::msg_svc::transport::layers::session
