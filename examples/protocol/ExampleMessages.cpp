// The messages of the example protocol: Payload, EchoRequest, EchoReply and PayloadReceipt.
#include "examples/protocol/EchoReply.hpp"
#include "examples/protocol/EchoRequest.hpp"
#include "examples/protocol/Payload.hpp"
#include "examples/protocol/PayloadReceipt.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"
#include "platform/json/Writer.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace example {

namespace json = foundation::json;

namespace {

// {"<wrapper>": body} as text.
std::string wrappedText(const char* wrapper, json::Object body) {
  // With wrapper "echo" and a body holding the text "hi" this gives {"echo":{"text":"hi"}};
  // wrappedBody takes the same layer off again.
  return json::serialize(json::Object{{wrapper, std::move(body)}});
}

// The body object of a wrapped JSON text. The text comes from the partner: anything that is not
// exactly one object with an object member `wrapper` is refused with a text naming the message.
json::Object wrappedBody(const std::string& text, const char* wrapper, const char* messageName) {
  // The optional is empty for text that is not one whole object, so it must be tested before the
  // dereference below.
  std::optional<json::Object> object = session::ProtocolRecordJson::parseWholeObject(text);
  if (!object) throw std::runtime_error(std::string(messageName) + ": the payload is not one JSON object");
  const json::Object* body = serialization::findMemberAs<json::Object>(*object, wrapper);
  if (body == nullptr) throw std::runtime_error(std::string(messageName) + ": member \"" + wrapper + "\" missing");
  // Returned by value because body points into the local object, which dies with this call.
  return *body;
}

// An absent text member reads as an empty string, so {"echo":{}} still makes an EchoRequest.
std::string textMember(const json::Object& body) {
  return serialization::memberAs<std::string>(body, "text").value_or(std::string());
}

}  // namespace

// --- Payload ---

Payload::Payload(std::string_view bytes) : block_(framing::DataBlock::copyOf(bytes)) {}

// Moves the caller's block in, where the string_view constructor goes through copyOf; the caller
// must not count on the block's contents afterwards.
Payload::Payload(framing::DataBlock&& block) : block_(std::move(block)) {}

Payload::~Payload() = default;

// Prints the size only, which keeps opaque bytes of arbitrary length out of the output.
std::ostream& Payload::toString(std::ostream& os, int indent) const {
  exchange::Message::toString(os, indent);
  return os << ' ' << size() << " bytes";
}

// The static_cast checks nothing: other must already be known to be a Payload, or the behaviour is
// undefined. The other protectedEquals overrides below rest on the same precondition for their own
// classes.
bool Payload::protectedEquals(const exchange::Message& other) const {
  return bytes() == static_cast<const Payload&>(other).bytes();
}

// --- EchoRequest ---

const std::string EchoRequest::frameTag = "example:EchoRequest";

EchoRequest::EchoRequest(std::string text) : text_(std::move(text)) {}

EchoRequest::~EchoRequest() = default;

std::ostream& EchoRequest::toString(std::ostream& os, int indent) const {
  exchange::Message::toString(os, indent);
  return os << ' ' << toJson();
}

std::string EchoRequest::toJson() const { return wrappedText("echo", json::Object{{"text", text_}}); }

// The wrapper name tells the messages apart: {"echo":{"text":"hi"}} gives an EchoRequest of "hi",
// while {"echoReply":{"text":"hi"}} throws because the member "echo" is missing.
boost::shared_ptr<const EchoRequest> EchoRequest::fromJson(const std::string& text) {
  return boost::make_shared<const EchoRequest>(textMember(wrappedBody(text, "echo", "EchoRequest")));
}

bool EchoRequest::protectedEquals(const exchange::Message& other) const {
  return text_ == static_cast<const EchoRequest&>(other).text_;
}

// --- EchoReply ---

const std::string EchoReply::frameTag = "example:EchoReply";

EchoReply::EchoReply(std::string text) : text_(std::move(text)) {}

EchoReply::~EchoReply() = default;

void EchoReply::assignToPromise(std::promise<value_type>& promise, const boost::shared_ptr<const exchange::Reply>& reply) {
  // A null reply gives a null result here just like a reply of another class, so the text is
  // copied into the promise from a real EchoReply only.
  const auto* echo = dynamic_cast<const EchoReply*>(reply.get());
  if (echo == nullptr) throw std::logic_error("Reply is not an EchoReply");
  promise.set_value(echo->text());
}

std::ostream& EchoReply::toString(std::ostream& os, int indent) const {
  exchange::Message::toString(os, indent);
  return os << ' ' << toJson();
}

std::string EchoReply::toJson() const { return wrappedText("echoReply", json::Object{{"text", text_}}); }

boost::shared_ptr<const EchoReply> EchoReply::fromJson(const std::string& text) {
  return boost::make_shared<const EchoReply>(textMember(wrappedBody(text, "echoReply", "EchoReply")));
}

bool EchoReply::protectedEquals(const exchange::Message& other) const {
  return text_ == static_cast<const EchoReply&>(other).text_;
}

// --- PayloadReceipt ---

const std::string PayloadReceipt::frameTag = "example:PayloadReceipt";

PayloadReceipt::PayloadReceipt(std::uint64_t bytes) : bytes_(bytes) {}

PayloadReceipt::~PayloadReceipt() = default;

void PayloadReceipt::assignToPromise(std::promise<value_type>& promise,
                                     const boost::shared_ptr<const exchange::Reply>& reply) {
  const auto* receipt = dynamic_cast<const PayloadReceipt*>(reply.get());
  if (receipt == nullptr) throw std::logic_error("Reply is not a PayloadReceipt");
  // A promise takes one value; calling this again with the same promise makes set_value throw
  // std::future_error.
  promise.set_value(receipt->bytes());
}

std::ostream& PayloadReceipt::toString(std::ostream& os, int indent) const {
  exchange::Message::toString(os, indent);
  return os << ' ' << toJson();
}

// Byte counts travel as JSON numbers (doubles): exact up to 2^53, far beyond any frame limit.
std::string PayloadReceipt::toJson() const {
  // A count of 5 is stored as the double 5.0. fromJson takes back counts below 2^53 only.
  return wrappedText("receipt", json::Object{{"bytes", static_cast<double>(bytes_)}});
}

boost::shared_ptr<const PayloadReceipt> PayloadReceipt::fromJson(const std::string& text) {
  // A missing bytes member reads as 0 and passes the checks below as a receipt for no bytes.
  const double bytes =
      serialization::memberAs<double>(wrappedBody(text, "receipt", "PayloadReceipt"), "bytes").value_or(0.0);
  // The count comes from the partner: refuse what no byte count can be instead of converting it
  // with undefined behaviour.
  if (!(bytes >= 0.0) || bytes >= 9007199254740992.0 || std::floor(bytes) != bytes) {
    // The negated comparison also catches NaN, for which bytes >= 0.0 is false. -1 fails the first
    // test, infinity the second, and 2.5 the third because its floor is 2. 2^53 itself is refused
    // since 2^53 + 1 would round to the same double.
    throw std::runtime_error("PayloadReceipt: \"bytes\" is not a byte count");
  }
  // By now bytes is a whole number from 0 to 2^53 - 1, so the conversion is exact.
  return boost::make_shared<const PayloadReceipt>(static_cast<std::uint64_t>(bytes));
}

bool PayloadReceipt::protectedEquals(const exchange::Message& other) const {
  return bytes_ == static_cast<const PayloadReceipt&>(other).bytes_;
}

}  // namespace example
