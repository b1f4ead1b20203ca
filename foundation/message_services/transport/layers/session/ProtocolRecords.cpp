// The protocol configuration records: constructors, validity, object forms and text forms.

#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "foundation/message_services/transport/layers/session/FeatureResolution.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolConfig.hpp"
#include "foundation/message_services/transport/layers/session/MessageProtocolResolution.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRecordJson.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"
#include "platform/json/Writer.hpp"

#include <boost/numeric/conversion/converter_policies.hpp>

namespace foundation::msg_svc::transport::layers::session {

using serialization::findMemberAs;
using serialization::memberAs;

namespace {

// The mark of an unusable version. The validity checks look at the major component only, so (1,
// 65535) is an ordinary version while (65535, 1) is not.
constexpr unsigned int invalidMajor = 0xFFFF;

// One version component: the number plus 0.01 (so that 0.995 reads as 1), truncated. The number
// itself must lie in the range too: -1 would otherwise read as 0 (-1 + 0.01 truncates to 0).
unsigned int versionComponent(double number) {
  // Called for its range check alone; the result is dropped. Both calls throw `bad_numeric_cast`
  // when the number is out of range. 1.995 passes here and then becomes 2.005, which truncates to
  // 2.
  serialization::toUInt32(number);
  return serialization::toUInt32(number + 0.01);
}

// The object rule shared by MessageProtocolConfig and MessageProtocolResolution: "name", "version"
// and the list member are looked up first (so a wrongly typed list throws even for a record that
// turns out to be the default one); no name or version, an empty name or an unreadable version
// give the default record; the list is read by the list rule.
template <class Record, class Element>
Record readNamedVersionRecord(const json::Object& object, const char* listKey, std::vector<Element> Record::*list) {
  const std::string* name = findMemberAs<std::string>(object, "name");
  const json::Object* version = findMemberAs<json::Object>(object, "version");
  const json::Array* elements = findMemberAs<json::Array>(object, listKey);
  // Absent members give the default record, whereas a member of the wrong type has already thrown
  // above.
  if (name == nullptr || version == nullptr) return Record();
  Record record;
  record.version = ProtocolRecordJson::versionFromObject(*version);
  // Returns a fresh record, not `record`, which carries the version by now.
  if (name->empty() || record.version.first == invalidMajor) return Record();
  record.name = *name;
  // Bad elements cost only themselves: of two features, one with an unknown handling, the record
  // keeps the other and stays valid.
  if (elements != nullptr) record.*list = ProtocolRecordJson::listFromArray<Element>(*elements);
  return record;
}

// Validity is not checked, so a default record is written out like any other.
template <class Record, class Element>
json::Object namedVersionObject(const Record& record, const char* listKey, const std::vector<Element>& list) {
  json::Object object{{"name", record.name}, {"version", ProtocolRecordJson::versionToObject(record.version)}};
  // An empty list leaves its key out. Reading takes an absent list as empty, so the record comes
  // back the same.
  if (!list.empty()) object.emplace(listKey, ProtocolRecordJson::listToArray(list));
  return object;
}

// Gives the same members as `versionToObject`, "major" first. `ProtocolRecordReader` accepts this
// order only; another order would send each text to the general reading.
void writeVersion(const ProtocolRecordJson::Version& version, json::TextWriter& writer) {
  writer.beginObject();
  writer.member("major", static_cast<double>(version.first));
  writer.member("minor", static_cast<double>(version.second));
  writer.endObject();
}

// The order of these calls is part of the format: it must match the key list in
// `ProtocolRecordReader::list`.
void writeRecord(const FeatureRequest& request, json::TextWriter& writer) {
  writer.beginObject();
  writer.member("handling", toString(request.handling));
  writer.member("name", request.name);
  writer.member("value", request.value);
  writer.endObject();
}

// The message is written even when it is empty, though readers can do without it.
void writeRecord(const FeatureResolution& resolution, json::TextWriter& writer) {
  writer.beginObject();
  writer.member("message", resolution.message);
  writer.member("name", resolution.name);
  writer.member("status", toString(resolution.status));
  writer.endObject();
}

// These must stand before `writeRecords`. That template calls `writeRecord` by name, and
// argument-dependent lookup does not search an unnamed namespace, so an overload declared only
// further down would not be found for lists of these records.
void writeRecord(const MessageProtocolConfig& config, json::TextWriter& writer);
void writeRecord(const MessageProtocolResolution& resolution, json::TextWriter& writer);

// An empty vector gives []. Leaving out an empty list is up to the caller, as
// `writeNamedVersionRecord` does.
template <class Element>
void writeRecords(const std::vector<Element>& records, json::TextWriter& writer) {
  writer.beginArray();
  for (const Element& record : records) writeRecord(record, writer);
  writer.endArray();
}

// The text of namedVersionObject: the members in key order, the list (absent when empty) before
// "name" or between "name" and "version" as its key sorts.
template <class Record, class Element>
void writeNamedVersionRecord(const Record& record, std::string_view listKey, const std::vector<Element>& list,
                             json::TextWriter& writer) {
  // "features" sorts before "name", giving features, name, version; "resolutions" sorts after it,
  // giving name, resolutions, version. Both precede "version", which is therefore always last; a
  // list key sorting after "version" would need a third place.
  const bool listFirst = listKey < std::string_view("name");
  const auto writeList = [&] {
    if (list.empty()) return;
    writer.key(listKey);
    writeRecords(list, writer);
  };
  writer.beginObject();
  // At most one of the two `writeList` calls runs, since they test opposite conditions.
  if (listFirst) writeList();
  writer.member("name", record.name);
  if (!listFirst) writeList();
  writer.key("version");
  writeVersion(record.version, writer);
  writer.endObject();
}

void writeRecord(const MessageProtocolConfig& config, json::TextWriter& writer) {
  writeNamedVersionRecord(config, "features", config.features, writer);
}

void writeRecord(const MessageProtocolResolution& resolution, json::TextWriter& writer) {
  writeNamedVersionRecord(resolution, "resolutions", resolution.resolutions, writer);
}

}  // namespace

// --- ProtocolRecordJson ---

void ProtocolRecordJson::writeList(const std::vector<MessageProtocolConfig>& records, json::TextWriter& writer) {
  // The way in from outside this file to the writers above. The outer list is written even when
  // empty, as [].
  writeRecords(records, writer);
}

void ProtocolRecordJson::writeList(const std::vector<MessageProtocolResolution>& records, json::TextWriter& writer) {
  writeRecords(records, writer);
}

std::optional<json::Object> ProtocolRecordJson::parseWholeObject(const std::string& text) {
  json::Object object;
  const char* cursor = text.data();
  const char* const end = text.data() + text.size();
  // Success only means that an object was read from the start of the text; `cursor` then stands
  // behind its closing brace. For "{} " the parse succeeds with one character left over, so the
  // second test turns it down.
  if (serialization::parseObject(cursor, end, false, object) != json::ParseResult::success || cursor != end) {
    return std::nullopt;
  }
  return object;
}

json::Object ProtocolRecordJson::versionToObject(const Version& version) {
  // A double holds each unsigned 32-bit integer exactly, so no version changes on the way.
  return json::Object{{"major", static_cast<double>(version.first)}, {"minor", static_cast<double>(version.second)}};
}

ProtocolRecordJson::Version ProtocolRecordJson::versionFromObject(const json::Object& object) {
  // Read outside the try block on purpose of the rule: a wrong type goes on to the caller, and
  // only a number out of range becomes the invalid version.
  const double major = memberAs<double>(object, "major").value_or(0.0);
  const double minor = memberAs<double>(object, "minor").value_or(0.0);
  // `bad_numeric_cast` derives from `std::bad_cast`, not from `std::runtime_error`. If it left
  // this method, `listFromArray` would not catch it and one bad version would end the whole list.
  try {
    const unsigned int minorVersion = versionComponent(minor);
    const unsigned int majorVersion = versionComponent(major);
    return {majorVersion, minorVersion};
  } catch (const boost::numeric::bad_numeric_cast&) {
    // A bad minor has to spoil the major too, because validity is judged by the major.
    // {"major":3,"minor":-1} gives (65535, 65535).
    return {invalidMajor, invalidMajor};
  }
}

// --- FeatureRequest ---

FeatureRequest::FeatureRequest(const std::string& name, const std::string& value, FeatureHandling handling)
    : name(name), value(value), handling(handling) {}

// An empty value is allowed.
bool FeatureRequest::isValid() const { return !name.empty() && handling != FeatureHandling::undefined; }

json::Object FeatureRequest::toObject(const FeatureRequest& request) {
  // An undefined handling is written as "undefined", which `fromObject` turns back into the
  // default record.
  return json::Object{{"name", request.name}, {"value", request.value}, {"handling", toString(request.handling)}};
}

FeatureRequest FeatureRequest::fromObject(const json::Object& object) {
  const std::string* name = findMemberAs<std::string>(object, "name");
  const std::string* value = findMemberAs<std::string>(object, "value");
  const std::string* handling = findMemberAs<std::string>(object, "handling");
  // All three members are required, unlike in `FeatureResolution`, but an empty value counts as
  // present.
  if (name == nullptr || value == nullptr || handling == nullptr) return FeatureRequest();
  const FeatureHandling parsed = toFeatureHandling(*handling);
  if (parsed == FeatureHandling::undefined) return FeatureRequest();
  // An empty name is not refused here; `isValid` tells, and the list rule drops the record by it.
  return FeatureRequest(*name, *value, parsed);
}

std::string FeatureRequest::toJson(const FeatureRequest& request) { return json::serialize(toObject(request)); }

FeatureRequest FeatureRequest::toFeatureRequest(const std::string& text) {
  // "[]" gives the default record because it is no object, while {"name":5} throws for the wrong
  // type.
  return ProtocolRecordJson::recordFromText<FeatureRequest>(text);
}

// --- MessageProtocolConfig ---

MessageProtocolConfig::MessageProtocolConfig(const std::string& name,
                                             const std::pair<unsigned int, unsigned int>& version,
                                             const std::vector<FeatureRequest>& features)
    : name(name), version(version), features(features) {}

// The features are not looked at: a config stays valid whatever they hold.
bool MessageProtocolConfig::isValid() const { return !name.empty() && version.first != invalidMajor; }

json::Object MessageProtocolConfig::toObject(const MessageProtocolConfig& config) {
  // `writeRecord` writes this same form without building the object, so a member added here must
  // be added there and in `ProtocolRecordReader`.
  return namedVersionObject(config, "features", config.features);
}

MessageProtocolConfig MessageProtocolConfig::fromObject(const json::Object& object) {
  // The pointer to member tells the shared template which list to fill and, through its type,
  // which records the list holds.
  return readNamedVersionRecord(object, "features", &MessageProtocolConfig::features);
}

std::string MessageProtocolConfig::toJson(const MessageProtocolConfig& config) {
  return json::serialize(toObject(config));
}

MessageProtocolConfig MessageProtocolConfig::toMessageProtocolConfig(const std::string& text) {
  return ProtocolRecordJson::recordFromText<MessageProtocolConfig>(text);
}

// --- FeatureResolution ---

FeatureResolution::FeatureResolution(const std::string& name, const std::string& message, ResolutionStatus status)
    : name(name), message(message), status(status) {}

// The message plays no part; only the name and a known status are needed.
bool FeatureResolution::isValid() const { return !name.empty() && status != ResolutionStatus::undefined; }

json::Object FeatureResolution::toObject(const FeatureResolution& resolution) {
  return json::Object{
      {"name", resolution.name}, {"message", resolution.message}, {"status", toString(resolution.status)}};
}

FeatureResolution FeatureResolution::fromObject(const json::Object& object) {
  const std::string* name = findMemberAs<std::string>(object, "name");
  const std::string* message = findMemberAs<std::string>(object, "message");
  const std::string* status = findMemberAs<std::string>(object, "status");
  // `message` is missing from this test because it may be absent; it then becomes an empty string.
  if (name == nullptr || status == nullptr) return FeatureResolution();
  const ResolutionStatus parsed = toResolutionStatus(*status);
  if (parsed == ResolutionStatus::undefined) return FeatureResolution();
  return FeatureResolution(*name, message == nullptr ? std::string() : *message, parsed);
}

std::string FeatureResolution::toJson(const FeatureResolution& resolution) {
  return json::serialize(toObject(resolution));
}

FeatureResolution FeatureResolution::toFeatureResolution(const std::string& text) {
  return ProtocolRecordJson::recordFromText<FeatureResolution>(text);
}

// --- MessageProtocolResolution ---

MessageProtocolResolution::MessageProtocolResolution(const std::string& name,
                                                     const std::pair<unsigned int, unsigned int>& version,
                                                     const std::vector<FeatureResolution>& resolutions)
    : name(name), version(version), resolutions(resolutions) {}

// The same rule as for a config: the resolutions do not count, nor does the minor version.
bool MessageProtocolResolution::isValid() const { return !name.empty() && version.first != invalidMajor; }

json::Object MessageProtocolResolution::toObject(const MessageProtocolResolution& resolution) {
  // "resolutions" must be the same key here, in `fromObject` and in `writeRecord`, or what is
  // written would be read back with an empty list.
  return namedVersionObject(resolution, "resolutions", resolution.resolutions);
}

MessageProtocolResolution MessageProtocolResolution::fromObject(const json::Object& object) {
  return readNamedVersionRecord(object, "resolutions", &MessageProtocolResolution::resolutions);
}

std::string MessageProtocolResolution::toJson(const MessageProtocolResolution& resolution) {
  // Builds the object first and then serializes it, whereas `writeList` sends the members straight
  // to a writer.
  return json::serialize(toObject(resolution));
}

MessageProtocolResolution MessageProtocolResolution::toMessageProtocolResolution(const std::string& text) {
  return ProtocolRecordJson::recordFromText<MessageProtocolResolution>(text);
}

}  // namespace foundation::msg_svc::transport::layers::session
