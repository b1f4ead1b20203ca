#pragma once
// The JSON steps shared by the protocol configuration records and the session messages that
// carry them: reading a whole text as exactly one object, the version object, and the list rule
// by which arrays of records are read.
//
// Thread safety: no state; reentrant.

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "platform/json/TextWriter.hpp"
#include "platform/json/Value.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

struct MessageProtocolConfig;
struct MessageProtocolResolution;

class ProtocolRecordJson {
 public:
  using Version = std::pair<unsigned int, unsigned int>;

  /// The object that `text` holds when the whole text is exactly one JSON object (nothing after
  /// its closing brace, not even white space); empty otherwise.
  static std::optional<json::Object> parseWholeObject(const std::string& text);

  /// {"major": major, "minor": minor}, both as doubles.
  static json::Object versionToObject(const Version& version);

  /// The version rule: "major" and "minor" are numbers (absent counts as 0), each read as the
  /// number plus 0.01 truncated to an unsigned 32-bit integer. A component (or component plus
  /// 0.01) out of that range, -1 included, makes the whole version (65535, 65535). A member of
  /// another JSON type throws the value-conversion error.
  static Version versionFromObject(const json::Object& object);

  /// Writes the array of the object forms of `records` (the text that serializing
  /// listToArray(records) gives) straight into `writer`.
  static void writeList(const std::vector<MessageProtocolConfig>& records, json::TextWriter& writer);
  static void writeList(const std::vector<MessageProtocolResolution>& records, json::TextWriter& writer);

  /// The object forms of `records`, in order.
  template <class Record>
  static json::Array listToArray(const std::vector<Record>& records) {
    json::Array array;
    array.reserve(records.size());
    for (const Record& record : records) array.emplace_back(Record::toObject(record));
    return array;
  }

  /// The list rule: each element in order is read by the record's object rule; an element that is
  /// not an object, or whose members have the wrong types, is skipped, and so is every record that
  /// is not valid. Never fails; records sharing a name all stay.
  template <class Record>
  static std::vector<Record> listFromArray(const json::Array& array) {
    std::vector<Record> records;
    records.reserve(array.size());
    for (const json::Value& element : array) {
      try {
        Record record = Record::fromObject(serialization::valueAs<json::Object>(element));
        if (record.isValid()) records.push_back(std::move(record));
      } catch (const std::runtime_error&) {
        // A value-conversion error only drops this element.
      }
    }
    return records;
  }

  /// The list member `key` of `object` read by the list rule; an empty list when it is absent.
  /// A member that is not an array throws the value-conversion error.
  template <class Record>
  static std::vector<Record> listMember(const json::Object& object, const char* key) {
    const json::Array* array = serialization::findMemberAs<json::Array>(object, key);
    return array == nullptr ? std::vector<Record>() : listFromArray<Record>(*array);
  }

  /// The string member `key` of `object`; empty when it is absent. A member of another JSON type
  /// throws the value-conversion error.
  static std::string stringMember(const json::Object& object, const char* key) {
    const std::string* value = serialization::findMemberAs<std::string>(object, key);
    return value == nullptr ? std::string() : *value;
  }

  /// Reads a record from its text form: the default record unless the text is exactly one JSON
  /// object, else the record's object rule (whose value-conversion errors pass through).
  template <class Record>
  static Record recordFromText(const std::string& text) {
    const std::optional<json::Object> object = parseWholeObject(text);
    return object ? Record::fromObject(*object) : Record();
  }
};

}  // namespace foundation::msg_svc::transport::layers::session
