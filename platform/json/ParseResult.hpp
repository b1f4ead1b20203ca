#pragma once
// Result codes of the JSON reader, and their descriptions.
//
// Thread safety: constants only.

#include <string>

namespace foundation::json {

enum class ParseResult : int {
  success = 0,
  expected_null = 1,              ///< "null" expected
  expected_bool = 2,              ///< "true" or "false" expected
  expected_value = 3,             ///< (not produced by the reader)
  invalid_utf8 = 4,               ///< (not produced by the reader)
  invalid_unicode_escape = 5,     ///< bad \u escape or unpaired high surrogate
  invalid_escape = 6,             ///< unknown character after a backslash
  invalid_control_character = 7,  ///< (not produced by the reader)
  expected_string = 8,            ///< a double quote expected
  expected_string_end = 9,        ///< closing double quote missing
  number_out_of_range = 10,       ///< (not produced by the reader)
  expected_digit = 11,            ///< a digit expected (after an optional minus)
  expected_fraction_digit = 12,   ///< a digit expected after the decimal point
  expected_exponent_digit = 13,   ///< a digit expected in the exponent
  expected_array = 14,            ///< '[' expected
  expected_array_separator = 15,  ///< ',' or ']' expected
  expected_object = 16,           ///< '{' expected
  expected_object_separator = 17, ///< ',' or '}' expected
  expected_colon = 18,            ///< ':' expected after a member name
  unexpected_end = 19,            ///< the text ended too early
  invalid_typed_array = 20,       ///< an element of a typed integer array is not an integer
  nesting_too_deep = 21,          ///< objects and arrays nested deeper than the reader allows
};

/// A short English description of `result` ("unexpected end of text", ...); codes without a
/// name of their own give "unknown parse result".
const std::string& get_parse_result_description(ParseResult result);

}  // namespace foundation::json
