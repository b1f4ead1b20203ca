#pragma once
// FrameHeader: the fixed header in front of every frame on the wire, 32 bytes, little-endian:
//
//   offset size field
//        0    1 frame type
//        1    1 domain
//        2    2 label length   (label bytes follow the header)
//        4    4 stream ID
//        8    8 message ID
//       16    8 index
//       24    4 tag length     (tag bytes follow the label)
//       28    4 data length    (data bytes follow the tag)
//
// `encode` and `decode` convert between the header and its bytes; neither checks the values
// (a reader checks them against its FrameContext before using any length).
//
// Thread safety: a value type.

#include "platform/carrier/common/DomainType.hpp"
#include "platform/carrier/framing/FrameType.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>

namespace foundation::vorant::carrier::framing {

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint8_t domain = 0;
  std::uint16_t labelLength = 0;
  std::uint32_t streamID = 0;
  std::uint64_t messageID = 0;
  std::uint64_t index = 0;
  std::uint32_t tagLength = 0;
  std::uint32_t dataLength = 0;

  /// Size in bytes of the fixed header.
  static constexpr std::size_t defaultFixedHeaderSize() { return 32; }

  /// Writes the header's defaultFixedHeaderSize() bytes to `out`.
  void encode(char* out) const noexcept;

  /// Reads a header from defaultFixedHeaderSize() bytes at `in`. Inline: the read path decodes
  /// every frame's header with it, and a header built field by field in registers is not read
  /// back from memory.
  static FrameHeader decode(const char* in) noexcept {
    FrameHeader header;
    if constexpr (std::endian::native == std::endian::little) {
      // The fields' memory forms are the wire's, at their wire offsets.
      static_assert(sizeof(FrameHeader) == defaultFixedHeaderSize());
      std::memcpy(&header, in, sizeof header);
    } else {
      header = decodePortable(in);
    }
    return header;
  }

  /// Bytes of label, tag and data that follow the fixed header.
  std::uint64_t bodyLength() const noexcept {
    return std::uint64_t{labelLength} + tagLength + dataLength;
  }

  bool operator==(const FrameHeader&) const = default;

 private:
  static FrameHeader decodePortable(const char* in) noexcept;
};

static_assert(offsetof(FrameHeader, labelLength) == 2 && offsetof(FrameHeader, streamID) == 4 &&
              offsetof(FrameHeader, messageID) == 8 && offsetof(FrameHeader, index) == 16 &&
              offsetof(FrameHeader, tagLength) == 24 && offsetof(FrameHeader, dataLength) == 28);

/// Writes every field: "type = 1 domain = 2 labelLength = 0 ..." .
std::ostream& operator<<(std::ostream& os, const FrameHeader& header);

}  // namespace foundation::vorant::carrier::framing
