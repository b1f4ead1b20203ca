#pragma once
// TaggedFrame: a data frame with a tag naming what its data holds (the root frame of a serialized
// message is a TaggedFrame of type 26 whose tag names its serializer). Label empty.
//
// Ownership: the frame takes the (buffer, length) block it is built with.
//
// Thread safety: as Frame.

#include "platform/carrier/framing/Frame.hpp"

namespace foundation::vorant::carrier::framing {

class TaggedFrame : public Frame {
 public:
  TaggedFrame(FrameType type, std::uint32_t streamID, std::string_view tag, DataBlock data,
              std::uint64_t index);

  const std::string& tag() const { return tagPart(); }

 protected:
  friend class Frame;
  explicit TaggedFrame(WireParts&& parts) : Frame(std::move(parts)) {}
  TaggedFrame(const FrameHeader& header, const char* body, DataBlock&& data)
      : Frame(header, body, std::move(data)) {}
};

}  // namespace foundation::vorant::carrier::framing
