#pragma once
// One feature of a message protocol as a partner asks for it (or, in a protocol's configuration,
// as it is supported locally): a name/value pair of strings and how strongly it is wanted.
// A plain copyable value; see MessageProtocolConfig for the list it appears in.
//
// Wire forms: the object {"handling":..., "name":..., "value":...} (all three always written)
// embedded in the hello messages, and its JSON text (`toJson` / `toFeatureRequest`).
//
// Thread safety: a plain value; the conversions keep no state and are reentrant.

#include "foundation/message_services/transport/layers/session/FeatureHandling.hpp"
#include "platform/json/Value.hpp"

#include <string>

namespace foundation::msg_svc::transport::layers::session {

struct FeatureRequest {
  std::string name;
  std::string value;  ///< may be empty
  FeatureHandling handling = FeatureHandling::undefined;

  FeatureRequest() = default;
  FeatureRequest(const std::string& name, const std::string& value, FeatureHandling handling);

  friend bool operator==(const FeatureRequest&, const FeatureRequest&) = default;

  /// Valid when the name is non-empty and the handling is not undefined; lists keep only valid
  /// records.
  bool isValid() const;

  /// The JSON text of the object form.
  static std::string toJson(const FeatureRequest& request);
  /// Reads the JSON text of the object form. Text that is not exactly one JSON object (trailing
  /// white space included) gives the default record; a member of the wrong JSON type throws the
  /// value-conversion error (std::runtime_error).
  static FeatureRequest toFeatureRequest(const std::string& text);

  /// The object form.
  static json::Object toObject(const FeatureRequest& request);
  /// The object rule: "name", "value" and "handling" must all be strings that are present, and the
  /// handling one of the three valid wire strings, else the default record. An empty name is kept
  /// (the list rule drops it). Wrong member types throw the value-conversion error.
  static FeatureRequest fromObject(const json::Object& object);
};

}  // namespace foundation::msg_svc::transport::layers::session
