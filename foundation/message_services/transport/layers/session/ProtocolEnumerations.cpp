/*
 * Converts the two protocol enumerations to their wire strings and back. Both directions run
 * through one pair of templates over a name table in which a value's position is its number, so
 * each table must stay in step with its enumeration. Whatever has no entry, number or text, comes
 * out as undefined rather than as an error.
 */
#include "foundation/message_services/transport/layers/session/FeatureHandling.hpp"
#include "foundation/message_services/transport/layers/session/ResolutionStatus.hpp"

#include <array>
#include <string_view>

namespace foundation::msg_svc::transport::layers::session {

namespace {

// Wire strings indexed by the enumeration's value; index 0 is "undefined".
constexpr std::array<std::string_view, 4> handlingNames{"undefined", "required", "optional", "preferred"};
constexpr std::array<std::string_view, 7> statusNames{"undefined",           "success",
                                                      "unsupported_error",   "unsupported_warning",
                                                      "invalid_value_error", "invalid_value_warning",
                                                      "invalid_handling"};

template <std::size_t N>
std::string nameOf(const std::array<std::string_view, N>& names, std::int32_t value) {
  // The sign is tested before the cast, since a negative number would turn into a huge index. With
  // the four handling names, 3 gives "preferred", while 4 and -1 give "undefined".
  if (value < 1 || static_cast<std::size_t>(value) >= N) return std::string(names[0]);
  return std::string(names[static_cast<std::size_t>(value)]);
}

template <std::size_t N>
std::int32_t valueOf(const std::array<std::string_view, N>& names, const std::string& text) {
  // Starts at 1 because 0 is the answer for no match anyway. The comparison is exact: "optional"
  // gives 2, "Optional" gives 0.
  for (std::size_t i = 1; i < N; ++i) {
    if (names[i] == text) return static_cast<std::int32_t>(i);
  }
  return 0;
}

}  // namespace

std::string toString(FeatureHandling handling) { return nameOf(handlingNames, static_cast<std::int32_t>(handling)); }

FeatureHandling toFeatureHandling(const std::string& text) {
  return static_cast<FeatureHandling>(valueOf(handlingNames, text));
}

std::string toString(ResolutionStatus status) { return nameOf(statusNames, static_cast<std::int32_t>(status)); }

ResolutionStatus toResolutionStatus(const std::string& text) {
  return static_cast<ResolutionStatus>(valueOf(statusNames, text));
}

}  // namespace foundation::msg_svc::transport::layers::session
