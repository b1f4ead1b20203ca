/*
 * Maps a result code to its text by using the code's number as an index into a fixed table.
 */
#include "platform/json/ParseResult.hpp"

#include <array>

namespace foundation::json {

const std::string& get_parse_result_description(ParseResult result) {
  // Entry order must follow the enum's values: 19 picks "unexpected end of text". A new code needs
  // its text at the matching position and a larger array size.
  static const std::array<std::string, 22> descriptions = {
      "success",
      "expected null",
      "expected true or false",
      "expected a value",
      "invalid UTF-8 sequence",
      "invalid unicode escape",
      "invalid escape sequence",
      "invalid control character in string",
      "expected string",
      "expected closing quote of string",
      "number out of range",
      "expected digit",
      "expected digit after decimal point",
      "expected digit in exponent",
      "expected array",
      "expected , or ] in array",
      "expected object",
      "expected , or } in object",
      "expected : after member name",
      "unexpected end of text",
      "expected integer in typed array",
      "nesting too deep",
  };
  static const std::string unknown = "unknown parse result";
  // A negative code becomes a huge unsigned index, so the one upper bound rejects it too.
  const auto index = static_cast<std::size_t>(static_cast<int>(result));
  return index < descriptions.size() ? descriptions[index] : unknown;
}

}  // namespace foundation::json
