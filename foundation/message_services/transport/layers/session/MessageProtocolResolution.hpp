#pragma once
// The server's answer for one offered message protocol: the protocol's name, the version it
// installed (65535 in the major component: the protocol is unknown to the server) and one
// FeatureResolution per decided feature, in request order. A plain copyable value.
//
// Object form: {"name":..., "resolutions":[...], "version":{"major":..., "minor":...}};
// "resolutions" is written only when non-empty.
//
// Thread safety: a plain value; the conversions keep no state and are reentrant.

#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "platform/json/Value.hpp"

#include <string>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

struct MessageProtocolResolution {
  std::string name;
  std::pair<unsigned int, unsigned int> version{0xFFFF, 0xFFFF};
  std::vector<FeatureResolution> resolutions;

  MessageProtocolResolution() = default;
  MessageProtocolResolution(const std::string& name, const std::pair<unsigned int, unsigned int>& version,
                            const std::vector<FeatureResolution>& resolutions);

  friend bool operator==(const MessageProtocolResolution&, const MessageProtocolResolution&) = default;

  /// Valid when the name is non-empty and the major version is not 65535.
  bool isValid() const;

  static std::string toJson(const MessageProtocolResolution& resolution);
  /// Reads the JSON text; not exactly one object gives the default record, wrong top-level member
  /// types throw the value-conversion error.
  static MessageProtocolResolution toMessageProtocolResolution(const std::string& text);

  static json::Object toObject(const MessageProtocolResolution& resolution);
  /// As MessageProtocolConfig::fromObject, with "resolutions" read by the list rule.
  static MessageProtocolResolution fromObject(const json::Object& object);
};

}  // namespace foundation::msg_svc::transport::layers::session
