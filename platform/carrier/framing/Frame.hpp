#pragma once
// Frame: one unit of a frame stream, uniquely owned (std::unique_ptr<Frame>). A frame has the
// fields of its FrameHeader — type, domain, stream ID, message ID, index — and three byte parts:
// label, tag and data. Kinds: StartMessage (type 1), EndMessage (type 2), TaggedFrame (26, 27 and
// any other data frame) and StringFrame (25; a TaggedFrame whose data is text). A received frame
// is built as the kind its type names (`fromWire`), so `dynamic_cast` to the kind works;
// `frameCast` does the same without the cost of dynamic_cast for a frame of exactly that kind.
//
// Ownership: the frame owns its label, tag and data buffer; `dataBlock()` moves the data out.
// Frame objects are allocated from the SmallBlockPool; the small data of received frames comes
// from the HandOffBlockPool, so that the message that adopts it pins nothing else, except the
// text of a received StringFrame, which its holder reads in place: it follows the frame object
// in the frame's own block (and leaves it only as a copy).
//
// Thread safety: none inside; a frame belongs to one holder at a time.

#include "platform/carrier/common/DomainType.hpp"
#include "platform/carrier/framing/DataBlock.hpp"
#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/carrier/framing/FrameType.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <typeinfo>

namespace foundation::vorant::carrier::framing {

class Frame {
 public:
  /// The parts of a frame as read from the wire.
  struct WireParts {
    FrameHeader header;
    std::string label;
    std::string tag;
    DataBlock data;
  };

  virtual ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  /// Frames of every kind live in the SmallBlockPool.
  static void* operator new(std::size_t size);
  static void operator delete(void* block) noexcept;

  /// Builds the kind of frame the header's type names: StartMessage, EndMessage, StringFrame or
  /// TaggedFrame. A type outside FrameType yields a TaggedFrame when `strictTypes` is false and an
  /// empty pointer when it is true. The lengths in `parts.header` are not used.
  static std::unique_ptr<Frame> fromWire(WireParts&& parts, bool strictTypes);

  /// The same for a frame whose label, tag and data follow each other at `body`, with the
  /// lengths of `header` (checked by the caller): the bytes are copied once, straight into the
  /// frame and its data block. The data of a StringFrame, which its holder reads in place, lives
  /// in the frame's own block (up to `inlineTextLimit` bytes): one allocation, one run of memory
  /// for the thread that takes the frame. Other data gets a block of the HandOffBlockPool.
  static std::unique_ptr<Frame> fromWire(const FrameHeader& header, const char* body, bool strictTypes);

  /// Most data bytes a received StringFrame keeps in its own block.
  static constexpr std::size_t inlineTextLimit = 768;

  FrameType type() const { return type_; }
  common::DomainType domain() const { return domain_; }
  void setDomain(common::DomainType domain) { domain_ = domain; }
  std::uint32_t streamID() const { return streamID_; }
  std::uint64_t messageID() const { return messageID_; }
  void setMessageID(std::uint64_t messageID) { messageID_ = messageID; }
  /// Position of the frame within its message, from 0.
  std::uint64_t index() const { return index_; }
  const std::string& label() const { return label_; }

  /// Bytes of the data part (0 once `dataBlock()` moved it out).
  std::size_t dataLength() const { return data_.buffer ? data_.length : 0; }
  /// The data bytes, without moving them out.
  std::string_view dataView() const { return data_.view(); }
  /// Moves the data out: (buffer, length). The frame keeps no data afterwards. Data that the
  /// frame holds in the SmallBlockPool (its own block included) is handed out as a copy in a
  /// block of the HandOffBlockPool.
  DataBlock dataBlock();

  /// Size of the frame on the wire: fixed header, label, tag and data.
  std::size_t frameLength() const {
    return FrameHeader::defaultFixedHeaderSize() + label_.size() + tag_.size() + dataLength();
  }

  /// The header this frame is written with.
  FrameHeader header() const;

  /// Writes every header field and the label and tag (non-printable bytes escaped).
  virtual void print(std::ostream& os) const;

  /// The tag bytes of any kind (empty for EndMessage); the kinds with a tag expose it as `tag()`.
  const std::string& tagPart() const { return tag_; }

 protected:
  // Label and tag are copied once, straight into the frame.
  Frame(FrameType type, std::uint32_t streamID, std::uint64_t messageID, std::uint64_t index,
        std::string_view label, std::string_view tag, DataBlock&& data);
  explicit Frame(WireParts&& parts);
  // A received frame: header fields, label and tag (copied from `body`, see fromWire) and data.
  Frame(const FrameHeader& header, const char* body, DataBlock&& data);
  void setIndex(std::uint64_t index) { index_ = index; }
  void setLabel(std::string_view label) { label_.assign(label); }

 private:
  template <class Kind>
  static std::unique_ptr<Frame> privateReceived(const FrameHeader& header, const char* body);
  template <class Kind>
  static std::unique_ptr<Frame> privateReceivedInline(const FrameHeader& header, const char* body);

  FrameType type_;
  common::DomainType domain_ = common::DomainType::None;
  std::uint32_t streamID_;
  std::uint64_t messageID_;
  std::uint64_t index_;
  std::string label_;
  std::string tag_;
  DataBlock data_;
};

/// `frame` as a Kind (StartMessage, EndMessage, TaggedFrame, StringFrame), or null when it is not
/// one: a frame of exactly that class is converted straight, any other through dynamic_cast.
template <class Kind>
Kind* frameCast(Frame* frame) {
  if (frame == nullptr) return nullptr;
  if (&typeid(*frame) == &typeid(Kind)) return static_cast<Kind*>(frame);
  return dynamic_cast<Kind*>(frame);
}

template <class Kind>
const Kind* frameCast(const Frame* frame) {
  return frameCast<Kind>(const_cast<Frame*>(frame));
}

/// The frame's printed form (Frame::print).
std::ostream& operator<<(std::ostream& os, const Frame& frame);

}  // namespace foundation::vorant::carrier::framing
