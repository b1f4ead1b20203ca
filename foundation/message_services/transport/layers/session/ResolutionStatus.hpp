#pragma once
// The outcome of negotiating one requested feature, and its wire strings.
//
// Thread safety: plain values and reentrant conversions.

#include <cstdint>
#include <string>

namespace foundation::msg_svc::transport::layers::session {

enum class ResolutionStatus : std::int32_t {
  undefined = 0,
  success = 1,
  unsupportedError = 2,
  unsupportedWarning = 3,
  invalidValueError = 4,
  invalidValueWarning = 5,
  invalidHandling = 6,
};

/// "success", "unsupported_error", "unsupported_warning", "invalid_value_error",
/// "invalid_value_warning", "invalid_handling"; any other value gives "undefined".
std::string toString(ResolutionStatus status);

/// Exact match of one of the wire strings; anything else gives ResolutionStatus::undefined.
ResolutionStatus toResolutionStatus(const std::string& text);

}  // namespace foundation::msg_svc::transport::layers::session
