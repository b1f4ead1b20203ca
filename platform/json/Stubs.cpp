// Temporary bodies so that the interfaces link; replaced by the real implementations.
#include "platform/json/NumberConversion.hpp"
#include "platform/json/ParseResult.hpp"
#include "platform/json/ParserException.hpp"
#include "platform/json/Traits.hpp"
#include "platform/json/Unicode.hpp"
#include "platform/json/Writer.hpp"
#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"

namespace foundation::json {
std::string_view Value::kindName() const noexcept { return "undefined"; }
// Both returning forms yield an empty string whatever the value holds.
std::string serialize(const Value&) { return {}; }
std::string serialize(const Object&) { return {}; }
// Leaves the output string as the caller passed it; nothing is appended or cleared.
void serialize(const Value&, std::string&) {}
const std::string& get_parse_result_description(ParseResult) {
  // Static because the function returns a reference, which must outlive the call; every code gets
  // this same string.
  static const std::string s;
  return s;
}
// Empty, since the constructor below fills the members directly and builds no parts.
struct ParserException::Parts {};
// The text is the bare message: the three pointers are ignored, so offset, line and column are 0
// and the excerpt stays empty.
ParserException::ParserException(const char*, const char*, const char*, ParseResult code, const std::string& m)
    : std::runtime_error(m), code_(code), offset_(0), line_(0), column_(0) {}
double string_to_double(const char*, const char*) noexcept { return 0; }
void u16_to_u8(std::u16string_view, std::string&) {}
std::string u16_to_u8(std::u16string_view) { return {}; }
}  // namespace foundation::json

namespace foundation::msg_svc::transport::layers::serialization {
// Ignores both names, so the text is the same for every conversion.
void throwInvalidConversion(std::string_view, std::string_view) { throw std::runtime_error("invalid conversion"); }
std::uint32_t toUInt32(double) { return 0; }
// Reports `unexpected_end` for every input and leaves the read pointer and the object untouched.
foundation::json::ParseResult JsonReader::parseObject(const char*&, const char*, bool, foundation::json::Object&) {
  return foundation::json::ParseResult::unexpected_end;
}
}  // namespace foundation::msg_svc::transport::layers::serialization
