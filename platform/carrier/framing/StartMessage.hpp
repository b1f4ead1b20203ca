#pragma once
// StartMessage: the first frame of a message (type 1, index 0). Its label is the message name;
// it carries the message ID and a tag, and no data.
//
// Thread safety: as Frame.

#include "platform/carrier/framing/Frame.hpp"

namespace foundation::vorant::carrier::framing {

class StartMessage : public Frame {
 public:
  StartMessage(std::uint32_t streamID, std::string_view name, std::uint64_t messageID, std::string_view tag);

  const std::string& name() const { return label(); }
  const std::string& tag() const { return tagPart(); }

 private:
  friend class Frame;
  explicit StartMessage(WireParts&& parts) : Frame(std::move(parts)) {}
  StartMessage(const FrameHeader& header, const char* body, DataBlock&& data)
      : Frame(header, body, std::move(data)) {}
};

}  // namespace foundation::vorant::carrier::framing
