#pragma once
// EndMessage: the last frame of a message (type 2). Its index follows the message's last data
// frame; its label is the message name (or empty). No tag, no data.
//
// Thread safety: as Frame.

#include "platform/carrier/framing/Frame.hpp"

#include <string_view>

namespace foundation::vorant::carrier::framing {

class EndMessage : public Frame {
 public:
  EndMessage(std::uint32_t streamID, std::uint64_t index, std::string_view name);

  const std::string& name() const { return label(); }

  /// Makes this frame the end frame at `index` of the message `name`, as the constructor would
  /// (the message layer ends a received message with the end frame it received).
  void reuseAs(std::uint64_t index, std::string_view name) {
    setIndex(index);
    setLabel(name);
  }

 private:
  friend class Frame;
  explicit EndMessage(WireParts&& parts) : Frame(std::move(parts)) {}
  EndMessage(const FrameHeader& header, const char* body, DataBlock&& data)
      : Frame(header, body, std::move(data)) {}
};

}  // namespace foundation::vorant::carrier::framing
