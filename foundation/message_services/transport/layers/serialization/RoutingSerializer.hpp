#pragma once
// Writes the routing of an envelope as the routing frame of its message and reads it back.
//
// Routing frame: a carrier StringFrame of frame type 25 on the message's stream ID, empty label,
// the index the caller gives, and as data one JSON object, members in ascending key order:
//
//   {"dstExchange":"exA","dstQueue":"q1","id":"0x1a 0","requestReply":false,
//    "srcExchange":"exB","srcQueue":"q2"}
//
// "id" holds both words of the IDType, first word first, each in lowercase hexadecimal with the
// prefix "0x" (a word equal to 0 as "0", a negative word as its 64-bit two's complement),
// separated by one space. "requestReply" is always written on the wire; `toJSON` may leave it out
// when it is false. Strings are escaped exactly as the JSON writer escapes them.
//
// The serialization stream finds this serializer by the type Routing; the session protocol
// registers it with every installation.
//
// Reading: each thread keeps the last routing text it read in the form `makeFrame` writes (up to
// 512 bytes) and the routing it gave; a text that equals it but for the id's value is built from
// that routing, with the id read again only when it differs. The result is the same either way.
// `toSharedRouting` also keeps the shared routing it gave last and gives it again for the very
// same text (a connection's envelopes mostly carry the same routing): one share more instead of
// a new routing.
//
// Thread safety: no shared state (the last text read and the last one written are the calling
// thread's own); every member may be called from any thread at once.

#include "foundation/message_services/transport/layers/serialization/SerializerAPI.hpp"

#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/exchange/Routing.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace foundation::msg_svc::transport::layers::serialization {

class RoutingSerializer
    : public SerializerAPI<exchange::Routing, exchange::Routing, exchange::Routing> {
 public:
  using Base = SerializerAPI<exchange::Routing, exchange::Routing, exchange::Routing>;

  /// "exchange::Routing".
  static const std::string frameTag;
  /// typeid(exchange::Routing).
  static const std::type_info& componentType;
  /// (1, 0).
  static const std::pair<unsigned int, unsigned int> wireVersion;
  /// Frame type of the routing frame.
  static constexpr std::uint8_t routingFrameType = 25;

  RoutingSerializer();
  RoutingSerializer(const RoutingSerializer& other);
  ~RoutingSerializer() override;

  /// Writes the routing frame (`toJSON(routing, true)`) at `frameIndex` on `streamID` through
  /// `stream->writeFrame` and returns frameIndex + 1. `registry` and `context` are not used.
  std::uint64_t serialize(const exchange::Routing& routing, unsigned streamID, std::uint64_t frameIndex,
                               const std::shared_ptr<message::MessageStream>& stream,
                               const std::shared_ptr<const Registry>& registry,
                               const SerializationContext& context) const override;

  /// Takes the frame at `frameIndex` out of `message` (its slot is left empty) and returns
  /// `toRouting` of its text. Throws std::bad_cast when that frame is not a StringFrame, and
  /// whatever `toRouting` throws.
  exchange::Routing deserialize(std::uint64_t frameIndex, const std::unique_ptr<message::Message>& message,
                                const std::shared_ptr<const Registry>& registry,
                                const SerializationContext& context) const override;

  /// The routing frame of `routing` (always with "requestReply") at `frameIndex` on `streamID`,
  /// built but not written.
  static std::unique_ptr<foundation::vorant::carrier::framing::StringFrame> makeFrame(
      const exchange::Routing& routing, unsigned streamID, std::uint64_t frameIndex);

  /// The same frame for the routing with these parts, without building a Routing. The text goes
  /// straight into the frame's data (small block memory) unless a name needs an escape.
  static std::unique_ptr<foundation::vorant::carrier::framing::StringFrame> makeFrame(
      std::string_view dstExchange, std::string_view dstQueue, std::string_view srcExchange,
      std::string_view srcQueue, const exchange::IDType& id, bool requestReply, unsigned streamID,
      std::uint64_t frameIndex);

  /// Room for the usual routing text on the writer's stack.
  using TextBuffer = std::array<char, 512>;

  /// The data of the routing frame `makeFrame` builds, byte for byte, without a frame: written
  /// into `buffer` when it fits and no name needs an escape, else into `spill`. The text stays
  /// in whichever of the two holds it. Each thread remembers the last such text it wrote into a
  /// buffer: a routing with the same names and request flag is written as that text with its own
  /// id, byte for byte the same.
  static std::string_view writeText(const exchange::Routing& routing, TextBuffer& buffer, std::string& spill);
  static std::string_view writeText(std::string_view dstExchange, std::string_view dstQueue,
                                    std::string_view srcExchange, std::string_view srcQueue,
                                    const exchange::IDType& id, bool requestReply, TextBuffer& buffer,
                                    std::string& spill);

  /// The parts of the routing frame whose data is `text` (from `writeText`) at `frameIndex` on
  /// `streamID`, for a frame stream to write (inside a write group with no frame object); the
  /// message ID is the writer's to set.
  static message::MessageStream::FrameStream::FrameParts frameParts(std::string_view text, unsigned streamID,
                                                                    std::uint64_t frameIndex);

  /// The JSON text of `routing`; "requestReply" is written when `alwaysWriteRequestReply` is true
  /// or the routing's flag is set.
  static std::string toJSON(const exchange::Routing& routing, bool alwaysWriteRequestReply);

  /// Appends the JSON text of `routing` to `out` (no other allocation than the growth of `out`).
  static void appendJSON(std::string& out, const exchange::Routing& routing, bool alwaysWriteRequestReply);

  /// The routing described by `text`, one JSON object and nothing after it.
  /// Throws foundation::json::ParserException (the reader's code and description) for text that
  /// is not one well-formed object, with code 0 and "Parse incomplete" for anything after its
  /// closing brace (white space included); std::out_of_range "invalid map<K, T> key" when
  /// "id", "dstExchange", "dstQueue", "srcExchange" or "srcQueue" is missing; the conversion
  /// std::runtime_error when a member has the wrong JSON kind ("requestReply" is optional and
  /// must be a bool). An "id" that cannot be read counts as 0 from the first unreadable word on.
  static exchange::Routing toRouting(std::string_view text);

  /// `toRouting(text)`, built straight into a shared block of the HandOffBlockPool (the receive
  /// path hands the routing to the thread that delivers its envelope), or the calling thread's
  /// last such routing when it was read from the same text. Throws as toRouting.
  static std::shared_ptr<const exchange::Routing> toSharedRouting(std::string_view text);

  /// `deserialize` without registry and context, the routing built as by `toSharedRouting`; the
  /// frame is read in place and stays in the message.
  static std::shared_ptr<const exchange::Routing> deserializeShared(std::uint64_t frameIndex,
                                                                    const std::unique_ptr<message::Message>& message);

  /// The id text of `id` ("0x1a 0").
  static std::string idToText(const exchange::IDType& id);
  /// Appends the id text of `id` to `out`.
  static void appendIdText(std::string& out, const exchange::IDType& id);
  /// Reads an id text: two hexadecimal words separated by white space, each with or without
  /// "0x"; a word that cannot be read (not hexadecimal, missing, or more than 16 significant
  /// digits) is 0, and so is every word after it. Never throws.
  static exchange::IDType textToID(std::string_view text);
};

}  // namespace foundation::msg_svc::transport::layers::serialization
