#pragma once
// EchoRequest: asks the echo service to answer with the same text (an EchoReply). Sent with
// `ExchangeApi::send<EchoReply>`, it is the request half of the example's request/reply pair.
//
// Wire form: one TaggedFrame of type 26 with the tag "example:EchoRequest" holding the JSON text
// {"echo":{"text":...}} (see JsonMessageSerializer).
//
// Thread safety: immutable once built.

#include "examples/protocol/Namespaces.hpp"
#include "platform/exchange/Message.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <ostream>
#include <string>

namespace example {

class EchoRequest : public exchange::Message {
 public:
  static const std::string frameTag;  ///< "example:EchoRequest"

  explicit EchoRequest(std::string text);
  ~EchoRequest() override;

  const std::string& text() const { return text_; }

  /// The base text followed by the JSON text.
  std::ostream& toString(std::ostream& os, int indent) const override;

  std::string toJson() const;
  /// Reads the JSON text; throws std::runtime_error for text that is not one JSON object and the
  /// value-conversion error for wrongly typed members.
  static boost::shared_ptr<const EchoRequest> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::string text_;
};

}  // namespace example
