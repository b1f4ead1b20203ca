#pragma once
// The transport type byte: the first byte that crosses a fresh connection in each direction, by
// which two processes agree on the transport they speak. One unsigned byte, nothing else.
//
// The enumeration holds every byte value: a value read off the wire that is none of the named
// ones (5 to 255) is kept as it is, so that a reader can tell it apart and refuse it.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <string>

namespace foundation::vorant::common {

enum class TransportType : std::uint8_t {
  Refused = 0,     ///< the answer to a proposal that is not accepted
  Unused = 1,      ///< never proposed
  AsyncBoost = 2,  ///< the asynchronous child-service transport
  Layered = 3,     ///< the layered transport
  Vorant = 4,      ///< the carrier's own transport
};

/// The highest value with a meaning; larger bytes are invalid.
inline constexpr std::uint8_t maxTransportType = 4;

/// "Refused", "Unused", "AsyncBoost", "Layered", "Vorant", or "Invalid(<n>)" for other bytes.
std::string toString(TransportType type);

/// The byte value of `type`.
constexpr std::uint8_t toByte(TransportType type) { return static_cast<std::uint8_t>(type); }

}  // namespace foundation::vorant::common
