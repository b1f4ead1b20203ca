#pragma once
// FrameType: the one-byte type code of a frame. The kind of frame object a received frame becomes
// follows from its code: 1 StartMessage, 2 EndMessage, 25 StringFrame, 26 and 27 TaggedFrame.
//
// Thread safety: a value type.

#include <cstdint>
#include <ostream>

namespace foundation::vorant::carrier::framing {

enum class FrameType : std::uint8_t {
  StartMessage = 1,   ///< first frame of a message: name, message ID, tag
  EndMessage = 2,     ///< last frame of a message
  Routing = 25,       ///< a message's routing, as text (StringFrame)
  Root = 26,          ///< a message's root object (TaggedFrame)
  RootAlternate = 27, ///< a message's root object in a second form (TaggedFrame)
};

/// Whether the code is one of the frame types above.
constexpr bool isKnownFrameType(std::uint8_t code) {
  return code == 1 || code == 2 || code == 25 || code == 26 || code == 27;
}

/// Writes the type's decimal code.
inline std::ostream& operator<<(std::ostream& os, FrameType type) {
  return os << static_cast<unsigned>(type);
}

}  // namespace foundation::vorant::carrier::framing
