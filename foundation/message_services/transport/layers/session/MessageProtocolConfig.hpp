#pragma once
// A message protocol as a client offers it in its hello: the protocol's name (its key in the
// ProtocolRegistry), the version asked for and the requested features, in the requester's order.
// A plain copyable value.
//
// Object form: {"features":[...], "name":..., "version":{"major":..., "minor":...}}; "features"
// is written only when there are features. A major version of 65535 marks an invalid record
// (the default record, or one whose version could not be read).
//
// Thread safety: a plain value; the conversions keep no state and are reentrant.

#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "platform/json/Value.hpp"

#include <string>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

struct MessageProtocolConfig {
  std::string name;
  std::pair<unsigned int, unsigned int> version{0xFFFF, 0xFFFF};
  std::vector<FeatureRequest> features;

  MessageProtocolConfig() = default;
  MessageProtocolConfig(const std::string& name, const std::pair<unsigned int, unsigned int>& version,
                        const std::vector<FeatureRequest>& features);

  /// Names, both version components and the feature lists element by element, in order.
  friend bool operator==(const MessageProtocolConfig&, const MessageProtocolConfig&) = default;

  /// Valid when the name is non-empty and the major version is not 65535.
  bool isValid() const;

  static std::string toJson(const MessageProtocolConfig& config);
  /// Reads the JSON text; not exactly one object gives the default record, wrong top-level member
  /// types ("name", "version", "major", "minor", "features") throw the value-conversion error.
  static MessageProtocolConfig toMessageProtocolConfig(const std::string& text);

  static json::Object toObject(const MessageProtocolConfig& config);
  /// The object rule: "name" and "version" must be present, the name non-empty and the version
  /// readable, else the default record; "features" is read by the list rule (invalid or
  /// ill-typed elements are dropped).
  static MessageProtocolConfig fromObject(const json::Object& object);
};

}  // namespace foundation::msg_svc::transport::layers::session
