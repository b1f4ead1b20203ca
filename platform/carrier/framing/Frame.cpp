/*
 * Builds frames from fields or from wire bytes and decides which memory their data lives in. For a
 * received frame the type code picks the class; its data goes into a hand-off block or directly
 * behind the frame object, where a release function that does nothing marks it. `dataBlock` looks
 * for that mark, and for slab memory, and copies such bytes before giving them away. The
 * constructors of the frame kinds fix the fields their kind does not use and pass the rest to the
 * base.
 */
#include "platform/carrier/framing/Frame.hpp"

#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/framing/SmallBlockPool.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace foundation::vorant::carrier::framing {

namespace {

// Writes bytes that came from the wire so that a log line stays one readable line.
void writeEscaped(std::ostream& os, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  os << '"';
  for (char c : text) {
    // Unsigned first: a negative char would fail the range test and give a negative index into the
    // digits. A newline comes out as \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      os << "\\x" << hex[byte >> 4] << hex[byte & 0xf];
    } else {
      os << c;
    }
  }
  os << '"';
}

// The release function of data that lives in its frame's own block: the block goes with the frame.
void keepWithFrame(char*) noexcept {}

// The address of the release function is the mark, so data placed behind a frame must carry
// exactly this function. A null buffer does not count.
bool inFrameBlock(const Buffer& buffer) { return buffer && buffer.get_deleter().release == &keepWithFrame; }

}  // namespace

Frame::Frame(FrameType type, std::uint32_t streamID, std::uint64_t messageID, std::uint64_t index,
             std::string_view label, std::string_view tag, DataBlock&& data)
    : type_(type),
      streamID_(streamID),
      messageID_(messageID),
      index_(index),
      label_(label),
      tag_(tag),
      data_(std::move(data)) {}

// Label, tag and buffer are moved out of `parts`. The type code is cast unchecked, so an unknown
// code stays readable through `type()`.
Frame::Frame(WireParts&& parts)
    : type_(static_cast<FrameType>(parts.header.type)),
      domain_(static_cast<common::DomainType>(parts.header.domain)),
      streamID_(parts.header.streamID),
      messageID_(parts.header.messageID),
      index_(parts.header.index),
      label_(std::move(parts.label)),
      tag_(std::move(parts.tag)),
      data_(std::move(parts.data)) {}

// Label and tag are cut from `body` by the header's lengths: with lengths 4 and 3, the label is
// bytes 0 to 3 and the tag bytes 4 to 6. The data arrives already placed by the caller.
Frame::Frame(const FrameHeader& header, const char* body, DataBlock&& data)
    : type_(static_cast<FrameType>(header.type)),
      domain_(static_cast<common::DomainType>(header.domain)),
      streamID_(header.streamID),
      messageID_(header.messageID),
      index_(header.index),
      label_(body, header.labelLength),
      tag_(body + header.labelLength, header.tagLength),
      data_(std::move(data)) {}

Frame::~Frame() = default;

// The frame kinds inherit this, so `size` is that of the class being created.
void* Frame::operator new(std::size_t size) { return SmallBlockPool::allocate(size); }

// Data placed behind a frame is released here as well, because its block begins at the frame's
// address.
void Frame::operator delete(void* block) noexcept { SmallBlockPool::release(block); }

std::unique_ptr<Frame> Frame::fromWire(WireParts&& parts, bool strictTypes) {
  switch (static_cast<FrameType>(parts.header.type)) {
    case FrameType::StartMessage:
      return std::unique_ptr<Frame>(new StartMessage(std::move(parts)));
    case FrameType::EndMessage:
      return std::unique_ptr<Frame>(new EndMessage(std::move(parts)));
    case FrameType::Routing:
      return std::unique_ptr<Frame>(new StringFrame(std::move(parts)));
    case FrameType::Root:
    case FrameType::RootAlternate:
      return std::unique_ptr<Frame>(new TaggedFrame(std::move(parts)));
  }
  // Unknown codes fall out of the switch to here. With strict types `parts` is left as it was,
  // since just the constructors move from it.
  if (strictTypes) return nullptr;
  return std::unique_ptr<Frame>(new TaggedFrame(std::move(parts)));
}

template <class Kind>
std::unique_ptr<Frame> Frame::privateReceived(const FrameHeader& header, const char* body) {
  DataBlock data;
  // Without data no block is taken, and the frame keeps a null buffer.
  if (header.dataLength > 0) {
    data = HandOffBlockPool::allocateData(header.dataLength);
    std::memcpy(data.buffer.get(), body + header.labelLength + header.tagLength, header.dataLength);
  }
  return std::unique_ptr<Frame>(new Kind(header, body, std::move(data)));
}

template <class Kind>
std::unique_ptr<Frame> Frame::privateReceivedInline(const FrameHeader& header, const char* body) {
  // A 768-byte text still goes behind the frame; 769 bytes, or none, take the ordinary path.
  if (header.dataLength == 0 || header.dataLength > inlineTextLimit) return privateReceived<Kind>(header, body);
  // The data follows the frame object in its block; the frame's operator delete releases both.
  void* const block = SmallBlockPool::allocate(sizeof(Kind) + header.dataLength);
  char* const text = static_cast<char*>(block) + sizeof(Kind);
  std::memcpy(text, body + header.labelLength + header.tagLength, header.dataLength);
  // Copying the label or tag can throw after the block was taken. Placement new does not give it
  // back, and the text's release function does nothing, so the block is released here by hand.
  try {
    return std::unique_ptr<Frame>(
        ::new (block) Kind(header, body, DataBlock{Buffer(text, BufferDeleter{&keepWithFrame}), header.dataLength}));
  } catch (...) {
    SmallBlockPool::release(block);
    throw;
  }
}

std::unique_ptr<Frame> Frame::fromWire(const FrameHeader& header, const char* body, bool strictTypes) {
  switch (static_cast<FrameType>(header.type)) {
    case FrameType::StartMessage:
      return privateReceived<StartMessage>(header, body);
    case FrameType::EndMessage:
      return privateReceived<EndMessage>(header, body);
    case FrameType::Routing:
      return privateReceivedInline<StringFrame>(header, body);
    case FrameType::Root:
    case FrameType::RootAlternate:
      return privateReceived<TaggedFrame>(header, body);
  }
  if (strictTypes) return nullptr;
  return privateReceived<TaggedFrame>(header, body);
}

DataBlock Frame::dataBlock() {
  DataBlock out = std::move(data_);
  // Moving a DataBlock empties its buffer but leaves its length, so the frame's block is reset as
  // a whole.
  data_ = DataBlock{};
  if (!out.buffer) out.length = 0;
  // Slab data would keep its whole slab alive for as long as its new holder keeps it (data in the
  // frame's block goes with the frame); a block of the hand-off pool pins only itself.
  if (SmallBlockPool::isPooled(out.buffer) || inFrameBlock(out.buffer)) {
    DataBlock copy = HandOffBlockPool::allocateData(out.length);
    std::memcpy(copy.buffer.get(), out.buffer.get(), out.length);
    // The old buffer is released by this assignment, so the bytes must have been copied before it.
    // For text behind the frame that release does nothing.
    out = std::move(copy);
  }
  return out;
}

// Lengths come from the parts as they stand now, so after `dataBlock()` the data length is 0. The
// casts rely on each part fitting its field: a label can have at most 65535 bytes.
FrameHeader Frame::header() const {
  FrameHeader header;
  header.type = static_cast<std::uint8_t>(type_);
  header.domain = static_cast<std::uint8_t>(domain_);
  header.labelLength = static_cast<std::uint16_t>(label_.size());
  header.streamID = streamID_;
  header.messageID = messageID_;
  header.index = index_;
  header.tagLength = static_cast<std::uint32_t>(tag_.size());
  header.dataLength = static_cast<std::uint32_t>(dataLength());
  return header;
}

void Frame::print(std::ostream& os) const {
  os << "Frame(type = " << type_ << ", domain = " << domain_ << ", streamID = " << streamID_
     << ", messageID = " << messageID_ << ", index = " << index_ << ", label = ";
  writeEscaped(os, label_);
  os << ", tag = ";
  writeEscaped(os, tag_);
  os << ", dataLength = " << dataLength() << ')';
}

std::ostream& operator<<(std::ostream& os, const Frame& frame) {
  frame.print(os);
  return os;
}

StartMessage::StartMessage(std::uint32_t streamID, std::string_view name, std::uint64_t messageID,
                           std::string_view tag)
    : Frame(FrameType::StartMessage, streamID, messageID, 0, name, tag, DataBlock{}) {}

// An end frame is built with message ID 0; `setMessageID` can set another.
EndMessage::EndMessage(std::uint32_t streamID, std::uint64_t index, std::string_view name)
    : Frame(FrameType::EndMessage, streamID, 0, index, name, std::string_view(), DataBlock{}) {}

TaggedFrame::TaggedFrame(FrameType type, std::uint32_t streamID, std::string_view tag, DataBlock data,
                         std::uint64_t index)
    : Frame(type, streamID, 0, index, std::string_view(), tag, std::move(data)) {}

// The text is copied, so the caller's view need last just for the call.
StringFrame::StringFrame(FrameType type, std::uint32_t streamID, std::string_view tag,
                         std::string_view text, std::uint64_t index)
    : TaggedFrame(type, streamID, tag, DataBlock::copyOf(text), index) {}

}  // namespace foundation::vorant::carrier::framing
