#pragma once
// The server's decision on one requested feature: the feature's name, the requested value (which
// the client takes as the accepted value when the status is success) and the status.
// A plain copyable value.
//
// Object form: {"message":..., "name":..., "status":...}, all three always written.
//
// Thread safety: a plain value; the conversions keep no state and are reentrant.

#include "foundation/message_services/transport/layers/session/ResolutionStatus.hpp"
#include "platform/json/Value.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

struct FeatureResolution {
  std::string name;
  std::string message;
  ResolutionStatus status = ResolutionStatus::undefined;

  FeatureResolution() = default;
  FeatureResolution(const std::string& name, const std::string& message, ResolutionStatus status);

  friend bool operator==(const FeatureResolution&, const FeatureResolution&) = default;

  /// Valid when the name is non-empty and the status is not undefined.
  bool isValid() const;

  static std::string toJson(const FeatureResolution& resolution);
  /// Reads the JSON text; not exactly one object gives the default record, wrong member types
  /// throw the value-conversion error.
  static FeatureResolution toFeatureResolution(const std::string& text);

  static json::Object toObject(const FeatureResolution& resolution);
  /// The object rule: "name" and "status" must be present and the status one of the six wire
  /// strings other than "undefined", else the default record; an absent "message" is empty.
  static FeatureResolution fromObject(const json::Object& object);
};

}  // namespace foundation::msg_svc::transport::layers::session
