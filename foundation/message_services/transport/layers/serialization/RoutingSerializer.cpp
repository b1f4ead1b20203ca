#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"
#include "foundation/message_services/transport/layers/serialization/ReadAheadBlock.hpp"
#include "platform/json/ParseResult.hpp"
#include "platform/json/ParserException.hpp"
#include "platform/json/Value.hpp"
#include "platform/carrier/framing/FrameType.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/framing/SmallBlockPool.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/json/Writer.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace foundation::msg_svc::transport::layers::serialization {

namespace json = foundation::json;
namespace framing = foundation::vorant::carrier::framing;
using exchange::Address;
using exchange::IDType;
using exchange::Routing;

namespace {

// Bytes the JSON writer escapes: the double quote, the backslash and the control characters.
bool needsEscape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c == 0x7F; }

// The high bit of each byte of `word` that needs an escape (and possibly of bytes after such a
// byte): a byte below n (n <= 128) leaves its high bit in (w - n*ones) & ~w, and a byte equal to b
// makes a zero byte of w ^ b*ones. Exact for "any byte".
std::uint64_t escapeBits(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t quote = word ^ ('"' * ones);
  const std::uint64_t backslash = word ^ ('\\' * ones);
  const std::uint64_t del = word ^ (0x7F * ones);
  return (((word - 0x20 * ones) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
          ((del - ones) & ~del)) &
         highs;
}

#if defined(__SSE2__)
// The bytes of a 16-byte block that need an escape, as a bit mask.
inline unsigned escapeMask(__m128i block) {
  const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
  const __m128i del = _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F));
  // Unsigned c < 0x20 exactly when min(c, 0x1F) == c.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(0x1F)), block);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), _mm_or_si128(del, control))));
}
#endif

// Whether any byte of `text` needs an escape: sixteen bytes at a time where the processor has
// SSE2 (the last block overlapping the one before it), eight otherwise; a shorter text as two
// overlapping words.
bool anyNeedsEscape(std::string_view text) {
  const char* at = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  if (size >= 16) {
    unsigned mask = 0;
    for (std::size_t i = 0; i + 16 < size; i += 16) {
      mask |= escapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i)));
    }
    mask |= escapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + size - 16)));
    return mask != 0;
  }
  if (size >= 8) {
    std::uint64_t first;
    std::uint64_t last;
    std::memcpy(&first, at, sizeof first);
    std::memcpy(&last, at + size - 8, sizeof last);
    return escapeMask(_mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first))) != 0;
  }
#endif
  if (size >= 8) {
    std::uint64_t bits = 0;
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 < size; i += 8) {
      std::memcpy(&word, at + i, sizeof word);
      bits |= escapeBits(word);
    }
    std::memcpy(&word, at + size - 8, sizeof word);
    return (bits | escapeBits(word)) != 0;
  }
  if (size >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, at, sizeof first);
    std::memcpy(&last, at + size - 4, sizeof last);
    return escapeBits(first | (std::uint64_t{last} << 32)) != 0;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (needsEscape(static_cast<unsigned char>(at[i]))) return true;
  }
  return false;
}

// Appends `text` as a JSON string exactly as the JSON writer writes it. Names without a byte to
// escape, the usual case, are copied straight; the others go through the writer itself.
void appendString(std::string& out, std::string_view text) {
  if (anyNeedsEscape(text)) {
    json::serialize(json::Value(text), out);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// Writes one word of an id ("0", or "0x" and lowercase hexadecimal digits) at `out`, which has
// room for 18 characters; returns the end.
char* writeIdWord(char* out, std::int64_t word) {
  if (word == 0) {
    *out = '0';
    return out + 1;
  }
  out[0] = '0';
  out[1] = 'x';
  return std::to_chars(out + 2, out + 18, static_cast<std::uint64_t>(word), 16).ptr;
}

// The id member's text: both words, separated by one space.
struct IdText {
  explicit IdText(const IDType& id) {
    char* end = writeIdWord(text, id.first());
    *end++ = ' ';
    length = static_cast<std::size_t>(writeIdWord(end, id.second()) - text);
  }
  std::string_view view() const { return {text, length}; }

  char text[2 * 18 + 1];
  std::size_t length;
};

// The names and flags of a routing text, as `emitJSON` writes them.
struct RoutingParts {
  std::string_view dstExchange;
  std::string_view dstQueue;
  std::string_view srcExchange;
  std::string_view srcQueue;
  IdText id;
  bool requestReply;
  bool writeRequestReply;
};

// The one place of the routing text's form: members in ascending key order, without white space.
// `Out` takes fixed text (`literal`), the four names (`name`, which adds the quotes) and the id.
template <class Out>
void emitJSON(Out& out, const RoutingParts& parts) {
  out.literal("{\"dstExchange\":");
  out.name(parts.dstExchange);
  out.literal(",\"dstQueue\":");
  out.name(parts.dstQueue);
  out.literal(",\"id\":\"");
  out.literal(parts.id.view());
  out.literal("\"");
  if (parts.writeRequestReply) out.literal(parts.requestReply ? ",\"requestReply\":true" : ",\"requestReply\":false");
  out.literal(",\"srcExchange\":");
  out.name(parts.srcExchange);
  out.literal(",\"srcQueue\":");
  out.name(parts.srcQueue);
  out.literal("}");
}

// Appends to a string, escaping names as the JSON writer does.
struct StringOut {
  std::string& out;
  void literal(std::string_view text) { out += text; }
  void name(std::string_view text) { appendString(out, text); }
};

// Counts the bytes of a text whose names need no escape.
struct LengthOut {
  std::size_t length = 0;
  void literal(std::string_view text) { length += text.size(); }
  void name(std::string_view text) { length += text.size() + 2; }
};

// Writes a text whose names need no escape into a buffer that LengthOut measured.
struct BufferOut {
  char* at;
  void literal(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void name(std::string_view text) {
    *at++ = '"';
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
  }
};

// Writes like BufferOut and notes where the names and the id went.
struct MarkingOut {
  BufferOut out;
  const char* begin;
  const char* idText;  // the id's text in the parts: its literal is the id
  std::size_t idBegin = 0;
  std::size_t idEnd = 0;
  std::size_t names[4][2] = {};  // offset and length of each name, in emitJSON's order
  std::size_t nameCount = 0;
  void literal(std::string_view text) {
    if (text.data() == idText) idBegin = static_cast<std::size_t>(out.at - begin);
    out.literal(text);
    if (text.data() == idText) idEnd = static_cast<std::size_t>(out.at - begin);
  }
  void name(std::string_view text) {
    if (nameCount < 4) {
      names[nameCount][0] = static_cast<std::size_t>(out.at - begin) + 1;
      names[nameCount][1] = text.size();
    }
    ++nameCount;
    out.name(text);
  }
};

// Whether the first and the last word of `size` bytes (sizeof(Word) <= size <= 2 * sizeof(Word))
// at `a` and `b`, which together cover them all, are the same.
template <class Word>
bool sameEnds(const char* a, const char* b, std::size_t size) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + size - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + size - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether the `size` bytes at `a` and `b` are the same: a name of up to sixteen bytes, the usual
// case, as two overlapping words (or half-words) without a call.
bool sameBytes(const char* a, const char* b, std::size_t size) {
  if (size > 16) return std::memcmp(a, b, size) == 0;
  if (size >= 8) return sameEnds<std::uint64_t>(a, b, size);
  if (size >= 4) return sameEnds<std::uint32_t>(a, b, size);
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The last routing text a thread wrote whose names need no escape, and where its names and id
// are. The routings one thread writes mostly differ in their id alone (or not at all): a text
// with the same names and flag is the last one with the id written again, and the names are
// compared, not scanned for escapes. Plain data, reached with one thread-pointer-relative load
// (initial-exec TLS).
struct LastRoutingText {
  static constexpr std::size_t capacity = 256;
  std::uint16_t length;  // 0: none
  std::uint16_t idBegin;
  std::uint16_t idEnd;
  std::uint16_t names[4][2];  // in emitJSON's order: dstExchange, dstQueue, srcExchange, srcQueue
  bool requestReply;
  char text[capacity];

  bool matches(const std::string_view (&wanted)[4], bool flag) const {
    if (length == 0 || requestReply != flag) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (wanted[i].size() != names[i][1] || !sameBytes(text + names[i][0], wanted[i].data(), wanted[i].size())) {
        return false;
      }
    }
    return true;
  }
  // Writes the text with `id` into `out`, which has room for it; its length.
  std::size_t writeWithId(std::string_view id, char* out) const {
    std::memcpy(out, text, idBegin);
    std::memcpy(out + idBegin, id.data(), id.size());
    std::memcpy(out + idBegin + id.size(), text + idEnd, length - idEnd);
    return idBegin + id.size() + (length - idEnd);
  }
  void remember(const MarkingOut& marked, std::size_t size, bool flag) {
    length = 0;
    if (size > capacity || marked.nameCount != 4 || marked.idEnd <= marked.idBegin) return;
    std::memcpy(text, marked.begin, size);
    for (std::size_t i = 0; i < 4; ++i) {
      names[i][0] = static_cast<std::uint16_t>(marked.names[i][0]);
      names[i][1] = static_cast<std::uint16_t>(marked.names[i][1]);
    }
    idBegin = static_cast<std::uint16_t>(marked.idBegin);
    idEnd = static_cast<std::uint16_t>(marked.idEnd);
    requestReply = flag;
    length = static_cast<std::uint16_t>(size);
  }
};
[[gnu::tls_model("initial-exec")]] thread_local LastRoutingText lastRoutingText{};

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
  // Fixed text of a length known when compiled, compared eight bytes at a time without a call.
  template <std::size_t N>
  bool literal(const char (&text)[N]) {
    constexpr std::size_t length = N - 1;
    if (static_cast<std::size_t>(end_ - cursor_) < length) return false;
    if constexpr (length >= 8) {
      std::uint64_t have;
      std::uint64_t want;
      for (std::size_t i = 0; i + 8 <= length; i += 8) {
        std::memcpy(&have, cursor_ + i, 8);
        std::memcpy(&want, text + i, 8);
        if (have != want) return false;
      }
      if constexpr (length % 8 != 0) {
        std::memcpy(&have, cursor_ + length - 8, 8);
        std::memcpy(&want, text + length - 8, 8);
        if (have != want) return false;
      }
    } else {
      for (std::size_t i = 0; i < length; ++i) {
        if (cursor_[i] != text[i]) return false;
      }
    }
    cursor_ += length;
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

// The last canonical routing text a thread read, as the text around the id's value and the
// routing it gave. The routings of one connection mostly differ in their id alone (a sender's
// addresses stay the same, and a plain send has the null id): a text that matches around its id
// gives the same addresses and request flag, so only the id is read again, when it differs. Each
// thread keeps one such text of at most `maxTextBytes`.
class LastRoutingRead {
 public:
  static constexpr std::size_t maxTextBytes = 512;

  // The routing of `text` when it is the last text with the same or another id; else null.
  // `id` is then the id of `text`.
  const Routing* find(std::string_view text, IDType& id) const {
    if (!valid_ || text.size() < prefix_.size() + suffix_.size()) return nullptr;
    if (std::memcmp(text.data(), prefix_.data(), prefix_.size()) != 0 ||
        std::memcmp(text.data() + text.size() - suffix_.size(), suffix_.data(), suffix_.size()) != 0) {
      return nullptr;
    }
    const std::string_view idText = text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size());
    if (idText == idText_) {
      id = routing_.getID();
      return &routing_;
    }
    // The value must end at the suffix's opening quote and hold no escape, as the canonical
    // reader requires of it.
    for (const char c : idText) {
      if (c == '"' || c == '\\') return nullptr;
    }
    id = RoutingSerializer::textToID(idText);
    return &routing_;
  }

  // The shared routing last made from exactly `text`, if it is still kept; else null.
  std::shared_ptr<const Routing> sameShared(std::string_view text) const {
    if (!shared_ || text.size() != prefix_.size() + sharedIdText_.size() + suffix_.size()) return nullptr;
    if (std::memcmp(text.data(), prefix_.data(), prefix_.size()) != 0 ||
        std::memcmp(text.data() + text.size() - suffix_.size(), suffix_.data(), suffix_.size()) != 0 ||
        text.substr(prefix_.size(), sharedIdText_.size()) != sharedIdText_) {
      return nullptr;
    }
    return shared_;
  }
  // Keeps `routing`, just made from `text`, which matches the kept text but for its id.
  void keepShared(std::string_view text, const std::shared_ptr<const Routing>& routing) {
    if (!valid_ || text.size() < prefix_.size() + suffix_.size()) return;
    sharedIdText_.assign(text.substr(prefix_.size(), text.size() - prefix_.size() - suffix_.size()));
    shared_ = routing;
  }

  // Keeps `text`, which the canonical reader read into `parts` and `routing`.
  void remember(std::string_view text, const RoutingText& parts, const Routing& routing) {
    valid_ = false;
    shared_.reset();
    if (text.size() > maxTextBytes) return;
    const auto idAt = static_cast<std::size_t>(parts.id.data() - text.data());
    prefix_.assign(text.data(), idAt);
    suffix_.assign(text.data() + idAt + parts.id.size(), text.size() - idAt - parts.id.size());
    idText_.assign(parts.id);
    routing_ = routing;
    valid_ = true;
  }

 private:
  bool valid_ = false;
  std::string prefix_;  // up to the id's opening quote, included
  std::string suffix_;  // from the id's closing quote on
  std::string idText_;
  Routing routing_;
  // The shared routing toSharedRouting made last, from the kept text with this id text (empty
  // once another text is kept).
  std::shared_ptr<const Routing> shared_;
  std::string sharedIdText_;
};

// Only a pointer in the thread's static TLS (a library loaded with dlopen takes that from the C
// library's small reserve); the text itself is made on the thread's first routing read.
[[gnu::tls_model("initial-exec")]] thread_local std::unique_ptr<LastRoutingRead> lastRoutingReadOfThread;

LastRoutingRead& lastRoutingRead() {
  if (!lastRoutingReadOfThread) lastRoutingReadOfThread = std::make_unique<LastRoutingRead>();
  return *lastRoutingReadOfThread;
}

const Routing& routingOf(const Routing& routing) { return routing; }
const Routing& routingOf(const std::shared_ptr<const Routing>& routing) { return *routing; }

// The routing of a canonical text, made by `make` from Routing's constructor arguments and read
// through the thread's last text when it matches; empty when the text is not canonical.
template <class Make>
auto readCanonical(std::string_view text, Make&& make) -> std::optional<decltype(make(Routing()))> {
  LastRoutingRead& lastRead = lastRoutingRead();
  IDType id;
  if (const Routing* last = lastRead.find(text, id)) {
    return make(*last, id);
  }
  RoutingText parts;
  if (!CanonicalReader(text).read(parts)) return std::nullopt;
  auto routing = make(Address(std::string(parts.dstExchange), std::string(parts.dstQueue)),
                      Address(std::string(parts.srcExchange), std::string(parts.srcQueue)),
                      RoutingSerializer::textToID(parts.id), parts.requestReply);
  lastRead.remember(text, parts, routingOf(routing));
  return routing;
}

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
  const Address& destination = routing.getDestination();
  const Address& source = routing.getSource();
  return makeFrame(destination.getExchangeName(), destination.getQueueName(), source.getExchangeName(),
                   source.getQueueName(), routing.getID(), routing.getRequestReply(), streamID, frameIndex);
}

std::unique_ptr<framing::StringFrame> RoutingSerializer::makeFrame(std::string_view dstExchange,
                                                                  std::string_view dstQueue,
                                                                  std::string_view srcExchange,
                                                                  std::string_view srcQueue, const IDType& id,
                                                                  bool requestReply, unsigned streamID,
                                                                  std::uint64_t frameIndex) {
  const RoutingParts parts{dstExchange, dstQueue, srcExchange, srcQueue, IdText(id), requestReply, true};
  if (anyNeedsEscape(dstExchange) || anyNeedsEscape(dstQueue) || anyNeedsEscape(srcExchange) ||
      anyNeedsEscape(srcQueue)) {
    std::string text;
    StringOut out{text};
    emitJSON(out, parts);
    return std::make_unique<framing::StringFrame>(framing::FrameType::Routing, streamID, std::string_view(), text,
                                                  frameIndex);
  }
  // The usual case: the text is measured, then written straight into the frame's data.
  LengthOut length;
  emitJSON(length, parts);
  framing::DataBlock data = framing::SmallBlockPool::allocateData(length.length);
  BufferOut out{data.buffer.get()};
  emitJSON(out, parts);
  return std::make_unique<framing::StringFrame>(framing::FrameType::Routing, streamID, std::string_view(),
                                                std::move(data), frameIndex);
}

std::string_view RoutingSerializer::writeText(const Routing& routing, TextBuffer& buffer, std::string& spill) {
  const Address& destination = routing.getDestination();
  const Address& source = routing.getSource();
  return writeText(destination.getExchangeName(), destination.getQueueName(), source.getExchangeName(),
                   source.getQueueName(), routing.getID(), routing.getRequestReply(), buffer, spill);
}

std::string_view RoutingSerializer::writeText(std::string_view dstExchange, std::string_view dstQueue,
                                              std::string_view srcExchange, std::string_view srcQueue,
                                              const IDType& id, bool requestReply, TextBuffer& buffer,
                                              std::string& spill) {
  const RoutingParts parts{dstExchange, dstQueue, srcExchange, srcQueue, IdText(id), requestReply, true};
  LastRoutingText& last = lastRoutingText;
  const std::string_view names[4] = {dstExchange, dstQueue, srcExchange, srcQueue};
  if (last.matches(names, requestReply)) {
    // The remembered text is at most its capacity long and an id text at most 37 bytes.
    static_assert(LastRoutingText::capacity + sizeof(IdText::text) <= std::tuple_size_v<TextBuffer>);
    return {buffer.data(), last.writeWithId(parts.id.view(), buffer.data())};
  }
  if (!anyNeedsEscape(dstExchange) && !anyNeedsEscape(dstQueue) && !anyNeedsEscape(srcExchange) &&
      !anyNeedsEscape(srcQueue)) {
    LengthOut length;
    emitJSON(length, parts);
    if (length.length <= buffer.size()) {
      MarkingOut out{BufferOut{buffer.data()}, buffer.data(), parts.id.text};
      emitJSON(out, parts);
      last.remember(out, length.length, requestReply);
      return {buffer.data(), length.length};
    }
  }
  spill.clear();
  StringOut out{spill};
  emitJSON(out, parts);
  return spill;
}

message::MessageStream::FrameStream::FrameParts RoutingSerializer::frameParts(std::string_view text, unsigned streamID,
                                                                             std::uint64_t frameIndex) {
  message::MessageStream::FrameStream::FrameParts parts{framing::FrameHeader{}, {}, {}, text};
  parts.header.type = static_cast<std::uint8_t>(framing::FrameType::Routing);
  parts.header.streamID = streamID;
  parts.header.index = frameIndex;
  return parts;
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
  if (framing::frameCast<framing::StringFrame>(slot.get()) == nullptr) throw std::bad_cast();
  const message::Message::FramePtr frame = std::move(message->moveFrame(frameIndex));
  return toRouting(frame->dataView());
}

void RoutingSerializer::appendIdText(std::string& out, const IDType& id) { out += IdText(id).view(); }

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
  const RoutingParts parts{destination.getExchangeName(),
                           destination.getQueueName(),
                           source.getExchangeName(),
                           source.getQueueName(),
                           IdText(routing.getID()),
                           routing.getRequestReply(),
                           alwaysWriteRequestReply || routing.getRequestReply()};
  LengthOut length;
  emitJSON(length, parts);
  // The length without escapes: one allocation for the whole text in the usual case.
  out.reserve(out.size() + length.length);
  StringOut text{out};
  emitJSON(text, parts);
}

std::string RoutingSerializer::toJSON(const Routing& routing, bool alwaysWriteRequestReply) {
  std::string out;
  appendJSON(out, routing, alwaysWriteRequestReply);
  return out;
}

Routing RoutingSerializer::toRouting(std::string_view text) {
  const auto make = [](auto&&... parts) { return Routing(std::forward<decltype(parts)>(parts)...); };
  if (auto routing = readCanonical(text, make)) return std::move(*routing);
  return readGeneral(text);
}

std::shared_ptr<const Routing> RoutingSerializer::toSharedRouting(std::string_view text) {
  using Allocator = ReadAheadBlock<Routing>::Allocator<Routing>;
  const auto make = [](auto&&... parts) {
    return std::allocate_shared<const Routing>(Allocator(), std::forward<decltype(parts)>(parts)...);
  };
  LastRoutingRead& lastRead = lastRoutingRead();
  if (auto same = lastRead.sameShared(text)) return same;
  if (auto routing = readCanonical(text, make)) {
    lastRead.keepShared(text, *routing);
    return std::move(*routing);
  }
  return make(readGeneral(text));
}

std::shared_ptr<const Routing> RoutingSerializer::deserializeShared(std::uint64_t frameIndex,
                                                                     const std::unique_ptr<message::Message>& message) {
  const auto& slot = message->frame(frameIndex);
  if (framing::frameCast<framing::StringFrame>(slot.get()) == nullptr) throw std::bad_cast();
  // Read in place: the frame goes with the message, together with its other frames.
  return toSharedRouting(slot->dataView());
}

}  // namespace foundation::msg_svc::transport::layers::serialization
