#pragma once
// StringFrame: a TaggedFrame whose data is a text (the routing frame, type 25, holds the routing
// as JSON). `dataString()` returns the text.
//
// Thread safety: as Frame.

#include "platform/carrier/framing/TaggedFrame.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace foundation::vorant::carrier::framing {

class StringFrame : public TaggedFrame {
 public:
  StringFrame(FrameType type, std::uint32_t streamID, std::string_view tag, std::string_view text,
              std::uint64_t index);
  /// A frame whose data is `text`, already in a block of its own (no copy).
  StringFrame(FrameType type, std::uint32_t streamID, std::string_view tag, DataBlock text, std::uint64_t index)
      : TaggedFrame(type, streamID, tag, std::move(text), index) {}

  /// A copy of the data as text (empty once the data was moved out).
  std::string dataString() const { return std::string(dataView()); }

 private:
  friend class Frame;
  explicit StringFrame(WireParts&& parts) : TaggedFrame(std::move(parts)) {}
  StringFrame(const FrameHeader& header, const char* body, DataBlock&& data)
      : TaggedFrame(header, body, std::move(data)) {}
};

}  // namespace foundation::vorant::carrier::framing
