#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"
#include "platform/json/ParseResult.hpp"
#include "platform/json/ParserException.hpp"
#include "platform/json/Value.hpp"
#include "platform/carrier/framing/FrameType.hpp"
#include "platform/json/Writer.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace foundation::msg_svc::transport::layers::serialization {

namespace json = foundation::json;
namespace framing = foundation::vorant::carrier::framing;
using exchange::Address;
using exchange::IDType;
using exchange::Routing;

namespace {

// Bytes the JSON writer escapes: the double quote, the backslash and the control characters.
bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7F; }

// Appends `text` as a JSON string exactly as the JSON writer writes it. Names without a byte to
// escape, the usual case, are copied straight; the others go through the writer itself.
void appendString(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (needsEscape(static_cast<unsigned char>(c))) {
      json::serialize(json::Value(text), out);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void appendIdWord(std::string& out, std::int64_t word) {
  if (word == 0) {
    out += '0';
    return;
  }
  char digits[2 + 16];
  digits[0] = '0';
  digits[1] = 'x';
  const auto result = std::to_chars(digits + 2, digits + sizeof digits, static_cast<std::uint64_t>(word), 16);
  out.append(digits, result.ptr);
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads one word after optional white space and an optional "0x" or "0X"; false when none can be
// read (no hexadecimal digit, or a value beyond 64 bits).
bool readIdWord(const char*& cursor, const char* end, std::int64_t& word) {
  while (cursor != end && isSpace(*cursor)) ++cursor;
  const char* digits = cursor;
  if (end - digits >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  std::uint64_t value = 0;
  const auto result = std::from_chars(digits, end, value, 16);
  if (result.ec != std::errc()) return false;
  word = static_cast<std::int64_t>(value);
  cursor = result.ptr;
  return true;
}

// The members of a routing text, viewed in place.
struct RoutingText {
  std::string_view dstExchange;
  std::string_view dstQueue;
  std::string_view id;
  std::string_view srcExchange;
  std::string_view srcQueue;
  bool requestReply = false;
};

// Reads the form that `appendJSON` writes when no string needed an escape: exactly these
// members, in this order, without white space, and nothing after the closing brace. The general
// reader gives the same members for such a text, so this is only a shortcut; any other text is
// left to it.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : cursor_(text.data()), end_(text.data() + text.size()) {}

  bool read(RoutingText& out) {
    if (!literal("{\"dstExchange\":\"") || !string(out.dstExchange) || !literal(",\"dstQueue\":\"") ||
        !string(out.dstQueue) || !literal(",\"id\":\"") || !string(out.id)) {
      return false;
    }
    if (literal(",\"requestReply\":")) {
      if (literal("true")) {
        out.requestReply = true;
      } else if (!literal("false")) {
        return false;
      }
    }
    return literal(",\"srcExchange\":\"") && string(out.srcExchange) && literal(",\"srcQueue\":\"") &&
           string(out.srcQueue) && literal("}") && cursor_ == end_;
  }

 private:
  bool literal(std::string_view text) {
    if (static_cast<std::size_t>(end_ - cursor_) < text.size() ||
        std::memcmp(cursor_, text.data(), text.size()) != 0) {
      return false;
    }
    cursor_ += text.size();
    return true;
  }

  // The content up to the closing double quote (the opening one is part of the literal before).
  bool string(std::string_view& out) {
    const auto* close = static_cast<const char*>(std::memchr(cursor_, '"', static_cast<std::size_t>(end_ - cursor_)));
    if (close == nullptr) return false;
    const auto length = static_cast<std::size_t>(close - cursor_);
    if (std::memchr(cursor_, '\\', length) != nullptr) return false;
    out = std::string_view(cursor_, length);
    cursor_ = close + 1;
    return true;
  }

  const char* cursor_;
  const char* end_;
};

std::string takeString(json::Object& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw std::out_of_range("invalid map<K, T> key");
  return valueAs<std::string>(std::move(it->second));
}

Routing readGeneral(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* cursor = begin;
  json::Object object;
  const json::ParseResult code = parseObject(cursor, end, false, object);
  if (code != json::ParseResult::success) {
    throw json::ParserException(begin, cursor, end, code, json::get_parse_result_description(code));
  }
  if (cursor != end) throw json::ParserException(begin, cursor, end, json::ParseResult::success, "Parse incomplete");

  const std::string id = takeString(object, "id");
  std::string dstExchange = takeString(object, "dstExchange");
  std::string dstQueue = takeString(object, "dstQueue");
  std::string srcExchange = takeString(object, "srcExchange");
  std::string srcQueue = takeString(object, "srcQueue");
  const bool* requestReply = findMemberAs<bool>(object, "requestReply");
  return Routing(Address(std::move(dstExchange), std::move(dstQueue)),
                 Address(std::move(srcExchange), std::move(srcQueue)), RoutingSerializer::textToID(id),
                 requestReply != nullptr && *requestReply);
}

}  // namespace

const std::string RoutingSerializer::frameTag = "exchange::Routing";
const std::type_info& RoutingSerializer::componentType = typeid(Routing);
const std::pair<unsigned int, unsigned int> RoutingSerializer::wireVersion{1, 0};

RoutingSerializer::RoutingSerializer() : Base(frameTag, componentType, wireVersion) {}
RoutingSerializer::RoutingSerializer(const RoutingSerializer& other) = default;
RoutingSerializer::~RoutingSerializer() = default;

std::unique_ptr<framing::StringFrame> RoutingSerializer::makeFrame(const Routing& routing, unsigned streamID,
                                                                  std::uint64_t frameIndex) {
  // The text is built in a buffer of the thread's own and copied once, into the frame.
  // A buffer that grew for an unusually long routing is given back rather than kept.
  constexpr std::size_t keptCapacity = 4096;
  thread_local std::string text;
  text.clear();
  appendJSON(text, routing, true);
  auto frame = std::make_unique<framing::StringFrame>(framing::FrameType::Routing, streamID, std::string(), text,
                                                      frameIndex);
  if (text.capacity() > keptCapacity) std::string().swap(text);
  return frame;
}

std::uint64_t RoutingSerializer::serialize(const Routing& routing, unsigned streamID, std::uint64_t frameIndex,
                                           const std::shared_ptr<message::MessageStream>& stream,
                                           const std::shared_ptr<const Registry>& /*registry*/,
                                           const SerializationContext& /*context*/) const {
  stream->writeFrame(makeFrame(routing, streamID, frameIndex));
  return frameIndex + 1;
}

Routing RoutingSerializer::deserialize(std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message,
                                       const std::shared_ptr<const Registry>& /*registry*/,
                                       const SerializationContext& /*context*/) const {
  const auto& slot = message->frame(frameIndex);
  if (dynamic_cast<const framing::StringFrame*>(slot.get()) == nullptr) throw std::bad_cast();
  const message::Message::FramePtr frame = std::move(message->moveFrame(frameIndex));
  return toRouting(frame->dataView());
}

void RoutingSerializer::appendIdText(std::string& out, const IDType& id) {
  appendIdWord(out, id.first());
  out += ' ';
  appendIdWord(out, id.second());
}

std::string RoutingSerializer::idToText(const IDType& id) {
  std::string out;
  appendIdText(out, id);
  return out;
}

IDType RoutingSerializer::textToID(std::string_view text) {
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  std::int64_t first = 0;
  std::int64_t second = 0;
  if (readIdWord(cursor, end, first)) readIdWord(cursor, end, second);
  return IDType(first, second);
}

void RoutingSerializer::appendJSON(std::string& out, const Routing& routing, bool alwaysWriteRequestReply) {
  const Address& destination = routing.getDestination();
  const Address& source = routing.getSource();
  // Fixed text, quotes of the four names and the longest id: one allocation for the whole text.
  out.reserve(out.size() + 128 + destination.getExchangeName().size() + destination.getQueueName().size() +
              source.getExchangeName().size() + source.getQueueName().size());
  out += "{\"dstExchange\":";
  appendString(out, destination.getExchangeName());
  out += ",\"dstQueue\":";
  appendString(out, destination.getQueueName());
  out += ",\"id\":\"";
  appendIdText(out, routing.getID());
  out += '"';
  if (alwaysWriteRequestReply || routing.getRequestReply()) {
    out += routing.getRequestReply() ? ",\"requestReply\":true" : ",\"requestReply\":false";
  }
  out += ",\"srcExchange\":";
  appendString(out, source.getExchangeName());
  out += ",\"srcQueue\":";
  appendString(out, source.getQueueName());
  out += '}';
}

std::string RoutingSerializer::toJSON(const Routing& routing, bool alwaysWriteRequestReply) {
  std::string out;
  appendJSON(out, routing, alwaysWriteRequestReply);
  return out;
}

Routing RoutingSerializer::toRouting(std::string_view text) {
  RoutingText parts;
  if (CanonicalReader(text).read(parts)) {
    return Routing(Address(std::string(parts.dstExchange), std::string(parts.dstQueue)),
                   Address(std::string(parts.srcExchange), std::string(parts.srcQueue)), textToID(parts.id),
                   parts.requestReply);
  }
  return readGeneral(text);
}

}  // namespace foundation::msg_svc::transport::layers::serialization
