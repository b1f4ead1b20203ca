#pragma once
// DomainType: the one-byte domain of a frame. Every byte stream carries frames of one or more
// domains; each domain has its own frame stream over the shared connection (FrameStream::create
// for the first, FrameStream::clone for every further one). Domain 0 is never valid on the wire.
//
// Thread safety: a value type.

#include <cstdint>
#include <ostream>

namespace foundation::vorant::common {

enum class DomainType : std::uint8_t {
  None = 0,     ///< not a domain: a frame built but not yet written carries it
  Carrier = 1,  ///< the carrier's own traffic
  Message = 2,  ///< the message layer of the layered transport
};

/// Writes the domain's decimal number.
inline std::ostream& operator<<(std::ostream& os, DomainType domain) {
  return os << static_cast<unsigned>(domain);
}

}  // namespace foundation::vorant::common
