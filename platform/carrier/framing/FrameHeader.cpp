/*
 * Converts the frame header to and from wire bytes, field by field at fixed offsets, through two
 * helpers that choose their method at compile time. The field-wise reader serves hosts that are
 * not little-endian; on the others `decode` copies the struct in one go. Writer and reader must
 * use the same offsets, or the two ends would disagree.
 */
#include "platform/carrier/framing/FrameHeader.hpp"

#include <bit>
#include <cstring>

namespace foundation::vorant::carrier::framing {

namespace {

// On a little-endian host the bytes of a field are its memory form: one move each. The loops
// are the portable form.
template <class Unsigned>
void putLittleEndian(char* out, Unsigned value) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy lets `out` have any alignment.
    std::memcpy(out, &value, sizeof value);
    return;
  }
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    // Lowest byte first: the 16-bit value 0x0102 is written as 02 01.
    out[i] = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
  }
}

template <class Unsigned>
Unsigned getLittleEndian(const char* in) noexcept {
  Unsigned value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, in, sizeof value);
    return value;
  }
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    // The cast to unsigned char stops a byte such as 0x80 from being sign-extended over the higher
    // bytes.
    value |= static_cast<Unsigned>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  return value;
}

}  // namespace

// The fields leave no gaps and end at 28 + 4 = 32, so every header byte is written.
void FrameHeader::encode(char* out) const noexcept {
  putLittleEndian(out + 0, type);
  putLittleEndian(out + 1, domain);
  putLittleEndian(out + 2, labelLength);
  putLittleEndian(out + 4, streamID);
  putLittleEndian(out + 8, messageID);
  putLittleEndian(out + 16, index);
  putLittleEndian(out + 24, tagLength);
  putLittleEndian(out + 28, dataLength);
}

FrameHeader FrameHeader::decodePortable(const char* in) noexcept {
  FrameHeader header;
  header.type = getLittleEndian<std::uint8_t>(in + 0);
  header.domain = getLittleEndian<std::uint8_t>(in + 1);
  header.labelLength = getLittleEndian<std::uint16_t>(in + 2);
  header.streamID = getLittleEndian<std::uint32_t>(in + 4);
  header.messageID = getLittleEndian<std::uint64_t>(in + 8);
  header.index = getLittleEndian<std::uint64_t>(in + 16);
  header.tagLength = getLittleEndian<std::uint32_t>(in + 24);
  header.dataLength = getLittleEndian<std::uint32_t>(in + 28);
  return header;
}

std::ostream& operator<<(std::ostream& os, const FrameHeader& header) {
  // The one-byte fields are widened because a stream would print them as characters.
  return os << "type = " << unsigned{header.type} << " domain = " << unsigned{header.domain}
            << " labelLength = " << header.labelLength << " streamID = " << header.streamID
            << " messageID = " << header.messageID << " index = " << header.index
            << " tagLength = " << header.tagLength << " dataLength = " << header.dataLength;
}

}  // namespace foundation::vorant::carrier::framing
