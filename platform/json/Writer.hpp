#pragma once
// The JSON writer: compact text (no white space), members in the map's key order.
//
// - Signed and unsigned 64-bit integers are written exactly, as decimal digits.
// - Doubles and floats are written in the shortest form that reads back to the same value
//   (std::to_chars); values that JSON cannot express (NaN, infinities) are written as null.
// - Strings: the double quote and the backslash are escaped, control characters (0x00 to 0x1F
//   and 0x7F) are written as \b \f \n \r \t or \u00XX; every other byte, UTF-8 sequences
//   included, is written as it is, so the reader gives back the same bytes.
// - An undefined value is written as null.
//
// Thread safety: no state; any number of threads may write at once.

#include "platform/json/Value.hpp"

#include <string>

namespace foundation::json {

/// The JSON text of `value`.
std::string serialize(const Value& value);
/// The JSON text of an object, without wrapping it into a value first.
std::string serialize(const Object& object);
/// Appends the JSON text of `value` to `out`.
void serialize(const Value& value, std::string& out);

}  // namespace foundation::json
