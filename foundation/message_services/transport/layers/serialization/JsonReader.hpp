#pragma once
// The JSON reader: turns the text of one JSON object into an object map.
//
// The reader follows the JSON grammar with these differences:
// - only an object is read at the top; no white space is skipped before its `{` nor after its
//   `}`: the cursor stands just behind the `}` and the caller decides whether more text is an
//   error;
// - numbers become doubles; strings are copied byte by byte (control characters included, no
//   UTF-8 check), escapes are decoded, `\u` escapes through UTF-16;
// - for duplicate member names the first member read stays;
// - typed integer arrays: within one object, a member "vxtype" naming "int8", "int16", "int32",
//   "int64", "uint8", "uint16", "uint32" or "uint64" makes the member "vxdata" (before or after
//   it) an array of exact signed or unsigned 64-bit integers (saturated at their limits);
// - optionally (`allowComments`) `//` and `/* */` comments count as white space.
//
// Failures return a code of `foundation::json::ParseResult` and leave the output empty; the
// cursor then stands where the failure was found. Objects and arrays nested deeper than
// `JsonReader::maxNestingDepth` (the outermost object counts as 1) fail with
// `ParseResult::nesting_too_deep` (21), the cursor on the `{` or `[` that is one too deep.
// The reader never reads outside [cursor, end) and never throws for malformed text; the one
// exception is a member "vxtype" whose value is not a string, which throws the value-conversion
// error (std::runtime_error "invalid conversion: <kind> to string").
//
// Thread safety: no state between calls; any number of threads may read at once.

#include "platform/json/ParseResult.hpp"
#include "platform/json/Value.hpp"

#include <cstddef>

namespace foundation::msg_svc::transport::layers::serialization {

class JsonReader {
 public:
  /// Deepest nesting of objects and arrays that the reader accepts.
  static constexpr std::size_t maxNestingDepth = 512;

  /// Reads one object from [cursor, end) into `result` (cleared first, empty on failure).
  /// On success the cursor stands just behind the closing `}`; on failure where the failure was
  /// found.
  static foundation::json::ParseResult parseObject(const char*& cursor, const char* end, bool allowComments,
                                                   foundation::json::Object& result);
};

/// Same as `JsonReader::parseObject`.
inline foundation::json::ParseResult parseObject(const char*& cursor, const char* end, bool allowComments,
                                                 foundation::json::Object& result) {
  return JsonReader::parseObject(cursor, end, allowComments, result);
}

}  // namespace foundation::msg_svc::transport::layers::serialization
