#pragma once
// PingMessage: a liveness probe (isReply false) and its answer (isReply true, the same id and
// text). Probes built from a text take their id from one process-wide atomic counter that starts
// at 1, so ids are unique within the process. An actor message of the TransportMonitor.
//
// Wire text: {"ping":{"id":<number>, "isReply":<bool>, "logID":..., "message":...}}; "logID" only
// when tracing is enabled for the message.
//
// Equality compares id and text only: a probe equals its answer.
//
// Thread safety: immutable once built; the id counter is safe from any thread.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/exchange/ActorMessage.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <string>

namespace foundation::msg_svc::transport::layers::session {

class PingMessage : public exchange::ActorMessage<PingMessage, TransportMonitor> {
 public:
  /// The text of a ping whose payload could not be read.
  static const std::string undefinedPingText;  ///< "Undefined"

  /// A probe with the next id of the process-wide counter.
  explicit PingMessage(const std::string& message);
  /// A message with the given parts (answers, and probes read from the wire).
  PingMessage(std::uint64_t id, const std::string& message, bool isReply);
  ~PingMessage() override;

  std::uint64_t id() const { return id_; }
  const std::string& message() const { return message_; }
  bool isReply() const { return isReply_; }

  /// Base text, padding, the wire text, newline (runs the logID step for writing).
  std::ostream& toString(std::ostream& os, int indent) const override;

  /// The wire text (runs the logID step for writing). The id is written as a JSON number.
  std::string toJson() const;
  /// Reads the wire text; never null. Text that is not exactly one JSON object gives the probe
  /// PingMessage("Undefined") with a fresh id. The body is the object of "ping", or the whole
  /// object; absent members are 0, empty, false. No counter value is taken for a readable ping.
  /// Wrongly typed members throw the value-conversion error.
  static boost::shared_ptr<const PingMessage> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::uint64_t id_;
  std::string message_;
  bool isReply_;
};

}  // namespace foundation::msg_svc::transport::layers::session
