#pragma once
// How strongly a session partner asks for a feature of a message protocol, and the wire strings
// of the handlings. The negotiation reports a refused "required" feature with an error status and
// a refused "optional" or "preferred" one with a warning status.
//
// Thread safety: plain values and reentrant conversions.

#include <cstdint>
#include <string>

namespace foundation::msg_svc::transport::layers::session {

enum class FeatureHandling : std::int32_t {
  undefined = 0,  ///< no valid handling; what an unknown wire string reads as
  required = 1,
  optional = 2,
  preferred = 3,  ///< negotiated exactly like optional
};

/// "required", "optional", "preferred"; any other value gives "undefined".
std::string toString(FeatureHandling handling);

/// Exact, case-sensitive match of "required", "optional", "preferred"; anything else, "undefined"
/// included, gives FeatureHandling::undefined.
FeatureHandling toFeatureHandling(const std::string& text);

}  // namespace foundation::msg_svc::transport::layers::session
