/*
 * Reads one JSON object from a character range into an Object by recursive descent.
 * JsonReader::parseObject runs a Parser whose object, array and value methods call one another
 * over one shared cursor and depth counter, and the first result other than success travels
 * straight up and ends the reading. Numbers become doubles, except in an object whose "vxtype"
 * names an integer type: there the "vxdata" array holds 64-bit integers. The cursor moves forward
 * only, save when "vxdata" precedes "vxtype" and its text has to be read again with the type
 * known.
 */
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"

#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"
#include "platform/core/text/CharClass.hpp"
#include "platform/json/NumberConversion.hpp"
#include "platform/json/Unicode.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace foundation::msg_svc::transport::layers::serialization {

namespace {

using foundation::core::isdigit_ascii;
using foundation::core::isspace_ascii;
using foundation::json::Array;
using foundation::json::Object;
using foundation::json::ParseResult;
using foundation::json::Value;

// Element type of the typed integer array of one object.
enum class ElementType { unknown, signedInteger, unsignedInteger };

// The name selects only signedness, not width: elements are kept as 64-bit integers, so 300 under
// "int8" stays 300. Other names, such as "float", give unknown, which leaves "vxdata" an ordinary
// value.
ElementType toElementType(const std::string& name) {
  // The shortest accepted name, "int8", has four characters.
  if (name.size() < 4) return ElementType::unknown;
  if (name == "int8" || name == "int16" || name == "int32" || name == "int64") return ElementType::signedInteger;
  if (name == "uint8" || name == "uint16" || name == "uint32" || name == "uint64") return ElementType::unsignedInteger;
  return ElementType::unknown;
}

// Returns -1 for a character that is no hex digit; readHexUnit relies on the negative value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that may not follow an element of a typed integer array: they would make it a
// string, a fraction, an exponent or an object.
bool endsTypedElementBadly(char c) { return c == '"' || c == '.' || c == 'E' || c == 'e' || c == '{'; }

// One reading of one text. Every step starts at `cur_` and, on failure, leaves `cur_` where the
// failure was found.
class Parser {
 public:
  Parser(const char* cursor, const char* end, bool allowComments)
      : cur_(cursor), end_(end), allowComments_(allowComments) {}

  const char* cursor() const { return cur_; }

  ParseResult object(Object& out);

 private:
  bool atEnd() const { return cur_ == end_; }
  void skipSpace();
  void skipSpaceAndComments();
  void skip() {
    if (allowComments_) {
      skipSpaceAndComments();
    } else {
      skipSpace();
    }
  }

  // `[` or `{`: checks and steps over the opening character and the white space behind it;
  // `empty` tells that the closing one followed at once (and was stepped over too).
  ParseResult open(char opening, ParseResult notOpening, char closing, bool nested, bool& empty);
  // Behind an element: white space, then `,` (and white space; `done` false) or the closing
  // character (`done` true). Typed arrays also refuse the characters that make a non-integer.
  ParseResult next(char closing, ParseResult otherwise, bool typed, bool& done);

  // Builds the value in place in `out`, so after a failure `out` may hold a partly read value;
  // parseObject clears the whole result then.
  ParseResult value(Value& out);
  ParseResult string(std::string& out);
  ParseResult unicodeEscape(std::string& out);
  ParseResult readHexUnit(char16_t& unit);
  ParseResult number(double& out);
  ParseResult array(Array& out);
  ParseResult literal(std::string_view word, ParseResult mismatch);
  ParseResult typedArray(Array& out, ElementType type);
  ParseResult typedElement(Value& out, ElementType type);

  // Object and array nesting, outermost object = 1.
  bool enterNested() { return ++depth_ <= JsonReader::maxNestingDepth; }
  void leaveNested() { --depth_; }

  const char* cur_;
  const char* const end_;
  const bool allowComments_;
  // Counts the objects and ordinary arrays open at the cursor: {"a":[{}]} reaches 3. Typed arrays
  // are not counted, as their elements cannot nest. A failure leaves the count as it is, because
  // nothing is read after it.
  std::size_t depth_ = 0;
};

void Parser::skipSpace() {
  while (cur_ != end_ && isspace_ascii(*cur_)) ++cur_;
}

void Parser::skipSpaceAndComments() {
  // Loops because white space and comments may alternate in any number.
  for (;;) {
    skipSpace();
    // A lone '/' is not skipped; it stays at the cursor for the caller to refuse as an unexpected
    // character.
    if (end_ - cur_ < 2 || cur_[0] != '/') return;
    if (cur_[1] == '/') {
      const void* lf = std::memchr(cur_ + 2, '\n', static_cast<std::size_t>(end_ - cur_ - 2));
      // A line comment without a line feed runs to the end of the text.
      cur_ = lf ? static_cast<const char*>(lf) + 1 : end_;
    } else if (cur_[1] == '*') {
      const std::string_view rest(cur_ + 2, static_cast<std::size_t>(end_ - cur_ - 2));
      const auto close = rest.find("*/");
      cur_ = close == std::string_view::npos ? end_ : rest.data() + close + 2;
    } else {
      return;
    }
  }
}

ParseResult Parser::object(Object& out) {
  bool empty = false;
  // For an empty object, open has already stepped over the '}' and given the depth back, so
  // success can be returned at once.
  if (const auto r = open('{', ParseResult::expected_object, '}', true, empty); r != ParseResult::success || empty) {
    return r;
  }

  ElementType elementType = ElementType::unknown;
  const char* pendingData = nullptr;  // text of a "vxdata" read before its element type was known
  Value* pendingDataValue = nullptr;  // the member that text became
  std::string name;
  Value duplicate;  // the value of a member whose name is already taken is read here and dropped

  for (;;) {
    // A name is required after every comma too, so {"a":1,} fails with expected_string at the '}'.
    if (const auto r = string(name); r != ParseResult::success) return r;
    skip();
    if (atEnd()) return ParseResult::unexpected_end;
    if (*cur_ != ':') return ParseResult::expected_colon;
    ++cur_;
    skip();

    // Members arrive mostly in key order (the writer sorts them), so the end is the best hint.
    const std::size_t sizeBefore = out.size();
    // Both names are compared here because the next step moves the string into the map.
    const bool isData = name == "vxdata";
    const bool isType = !isData && name == "vxtype";
    auto slot = out.try_emplace(out.end(), std::move(name));
    // The hinted try_emplace yields only the slot, so growth of the map tells whether the name was
    // new.
    const bool inserted = out.size() != sizeBefore;
    // The first member of a name wins. A later one must still be read to find where it ends, so it
    // goes into `duplicate`, emptied before each use.
    Value& target = inserted ? slot->second : (duplicate = Value(), duplicate);
    const char* const valueStart = cur_;

    ParseResult r;
    // With the type already known the array is read as integers directly, and a "vxdata" that is
    // not an array fails with expected_array.
    if (isData && elementType != ElementType::unknown) {
      r = typedArray(target.variant().emplace<Array>(), elementType);
    } else {
      r = value(target);
    }
    if (r != ParseResult::success) return r;

    // Only a member that is in the map is remembered; a repeated "vxdata" lives in `duplicate`,
    // which the next repeated name overwrites.
    if (isData && elementType == ElementType::unknown && inserted) {
      pendingData = valueStart;
      pendingDataValue = &target;
    } else if (isType) {
      // A "vxtype" that is not a string makes valueAs throw std::runtime_error, which leaves the
      // parser as an exception, not as a ParseResult.
      const ElementType named = toElementType(valueAs<std::string>(target));
      if (named != ElementType::unknown) {
        elementType = named;
        // Goes back to the text instead of converting the doubles of the first reading, which
        // cannot hold every 64-bit integer: 9007199254740993 would already have become
        // 9007199254740992. For {"vxdata":[1,2],"vxtype":"int32"} the first reading gives doubles,
        // the second std::int64_t 1 and 2. In sorted text "vxdata" comes before "vxtype", so this
        // is the usual path there.
        if (pendingData) {
          const char* const resume = cur_;
          cur_ = pendingData;
          Array typed;
          // A failure here leaves the cursor inside the earlier "vxdata" text, at the offending
          // element, not behind "vxtype".
          if (const auto again = typedArray(typed, elementType); again != ParseResult::success) return again;
          *pendingDataValue = Value(std::move(typed));
          pendingData = nullptr;
          // Continues behind the "vxtype" value; without this the members between the two would be
          // read twice.
          cur_ = resume;
        }
      }
    }

    bool done = false;
    if (const auto r2 = next('}', ParseResult::expected_object_separator, false, done); r2 != ParseResult::success) {
      return r2;
    }
    if (done) {
      leaveNested();
      return ParseResult::success;
    }
  }
}

ParseResult Parser::open(char opening, ParseResult notOpening, char closing, bool nested, bool& empty) {
  if (atEnd()) return ParseResult::unexpected_end;
  if (*cur_ != opening) return notOpening;
  // Checked before stepping over the bracket, so the cursor stays on the one that nests too deep.
  if (nested && !enterNested()) return ParseResult::nesting_too_deep;
  ++cur_;
  skip();
  if (atEnd()) return ParseResult::unexpected_end;
  empty = *cur_ == closing;
  if (empty) {
    ++cur_;
    // Callers return at once on an empty container, so its level has to be given back here;
    // otherwise they call leaveNested after the closing character.
    if (nested) leaveNested();
  }
  return ParseResult::success;
}

ParseResult Parser::next(char closing, ParseResult otherwise, bool typed, bool& done) {
  skip();
  if (atEnd()) return ParseResult::unexpected_end;
  // Tested before the separators, so [1 "x"] reports invalid_typed_array and not a missing
  // separator.
  if (typed && endsTypedElementBadly(*cur_)) return ParseResult::invalid_typed_array;
  if (*cur_ == ',') {
    ++cur_;
    skip();
    // Another element must follow: a closing character right after the comma is refused by
    // whichever method reads that element.
    done = false;
    return ParseResult::success;
  }
  if (*cur_ == closing) {
    ++cur_;
    done = true;
    return ParseResult::success;
  }
  return otherwise;
}

// Every kind is tried from the same start; the first character alone decides which attempt
// can get past the start, so the attempt it names is the one that succeeds or gets furthest.
// Attempts that fail on their first character tie at the start, and the string attempt, first
// in order, gives the code then.
ParseResult Parser::value(Value& out) {
  if (atEnd()) return ParseResult::unexpected_end;
  auto& v = out.variant();
  switch (*cur_) {
    // The emplace makes the variant hold the right kind first, and the nested method then fills it
    // directly.
    case '"': return string(v.emplace<std::string>());
    case '{': return object(v.emplace<Object>());
    case '[': return array(v.emplace<Array>());
    case 't':
    case 'f': {
      const bool isTrue = *cur_ == 't';
      const auto r = literal(isTrue ? "true" : "false", ParseResult::expected_string);
      if (r == ParseResult::success) v.emplace<bool>(isTrue);
      return r;
    }
    case 'n': {
      const auto r = literal("null", ParseResult::expected_string);
      if (r == ParseResult::success) v.emplace<foundation::json::Null>();
      return r;
    }
    default:
      if (*cur_ == '-' || isdigit_ascii(*cur_)) return number(v.emplace<double>());
      return ParseResult::expected_string;
  }
}

ParseResult Parser::literal(std::string_view word, ParseResult mismatch) {
  const auto remaining = static_cast<std::size_t>(end_ - cur_);
  // Text that ends inside the word, such as "tr", is unexpected_end with the cursor at the end;
  // "tx" is a mismatch with the cursor still at the start.
  if (remaining < word.size()) {
    if (std::string_view(cur_, remaining) == word.substr(0, remaining)) {
      cur_ = end_;
      return ParseResult::unexpected_end;
    }
    return mismatch;
  }
  if (std::string_view(cur_, word.size()) != word) return mismatch;
  cur_ += word.size();
  return ParseResult::success;
}

ParseResult Parser::string(std::string& out) {
  if (atEnd()) return ParseResult::unexpected_end;
  if (*cur_ != '"') return ParseResult::expected_string;
  ++cur_;
  // Needed because object passes the same string for each name, after its content may have been
  // moved into the map.
  out.clear();
  for (;;) {
    // Characters up to the next quote or backslash are appended as one run, unchanged.
    const char* run = cur_;
    while (cur_ != end_ && *cur_ != '"' && *cur_ != '\\') ++cur_;
    out.append(run, cur_);
    if (atEnd()) return ParseResult::unexpected_end;
    if (*cur_ == '"') {
      ++cur_;
      return ParseResult::success;
    }
    ++cur_;  // the backslash
    if (atEnd()) return ParseResult::unexpected_end;
    char decoded;
    switch (*cur_) {
      case '"': decoded = '"'; break;
      case '/': decoded = '/'; break;
      case '\\': decoded = '\\'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        ++cur_;
        if (const auto r = unicodeEscape(out); r != ParseResult::success) return r;
        // Resumes the outer loop, since unicodeEscape has appended its output and stepped past the
        // digits; the push_back and step below are for one-character escapes.
        continue;
      }
      default: return ParseResult::invalid_escape;
    }
    out.push_back(decoded);
    ++cur_;
  }
}

ParseResult Parser::readHexUnit(char16_t& unit) {
  if (end_ - cur_ < 4) return ParseResult::unexpected_end;
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexValue(*cur_);
    if (digit < 0) return ParseResult::invalid_unicode_escape;
    // Each digit adds four low bits: "00e9" goes 0, 0, 0xE, 0xE9.
    value = (value << 4) | static_cast<unsigned>(digit);
    ++cur_;
  }
  unit = static_cast<char16_t>(value);
  return ParseResult::success;
}

// Behind "\u": four hex digits; a high surrogate must be followed at once by a second "\u".
ParseResult Parser::unicodeEscape(std::string& out) {
  char16_t units[2];
  if (const auto r = readHexUnit(units[0]); r != ParseResult::success) return r;
  std::size_t count = 1;
  if (units[0] >= 0xD800 && units[0] <= 0xDBFF) {
    // Six characters are a backslash, 'u' and four digits. The pair D83D DE00 is handed over
    // together and becomes the single character U+1F600.
    if (end_ - cur_ < 6) return ParseResult::unexpected_end;
    if (cur_[0] != '\\' || cur_[1] != 'u') return ParseResult::invalid_unicode_escape;
    cur_ += 2;
    if (const auto r = readHexUnit(units[1]); r != ParseResult::success) return r;
    count = 2;
  }
  foundation::json::u16_to_u8(std::u16string_view(units, count), out);
  return ParseResult::success;
}

// Checks the JSON number grammar first and converts the text from the sign onward only once its
// extent is known. Being at the end of the text afterwards is no error here; next reports it.
ParseResult Parser::number(double& out) {
  const char* const start = cur_;
  if (cur_ != end_ && *cur_ == '-') ++cur_;
  if (atEnd() || !isdigit_ascii(*cur_)) return ParseResult::expected_digit;
  // A leading zero stands alone: in "01" the number ends after the 0, and next refuses the 1.
  if (*cur_ == '0') {
    ++cur_;
  } else {
    while (cur_ != end_ && isdigit_ascii(*cur_)) ++cur_;
  }
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    if (atEnd() || !isdigit_ascii(*cur_)) return ParseResult::expected_fraction_digit;
    while (cur_ != end_ && isdigit_ascii(*cur_)) ++cur_;
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (atEnd() || !isdigit_ascii(*cur_)) return ParseResult::expected_exponent_digit;
    while (cur_ != end_ && isdigit_ascii(*cur_)) ++cur_;
  }
  out = foundation::json::string_to_double(start, cur_);
  return ParseResult::success;
}

ParseResult Parser::array(Array& out) {
  bool done = false;
  if (const auto r = open('[', ParseResult::expected_array, ']', true, done); r != ParseResult::success || done) {
    return r;
  }
  while (!done) {
    // The element is added first and read in place, so a failed reading leaves it in the array.
    if (const auto r = value(out.emplace_back()); r != ParseResult::success) return r;
    if (const auto r = next(']', ParseResult::expected_array_separator, false, done); r != ParseResult::success) {
      return r;
    }
  }
  leaveNested();
  return ParseResult::success;
}

ParseResult Parser::typedArray(Array& out, ElementType type) {
  // Uses open without nesting, hence no leaveNested on the way out.
  out.clear();
  bool done = false;
  if (const auto r = open('[', ParseResult::expected_array, ']', false, done); r != ParseResult::success || done) {
    return r;
  }
  while (!done) {
    if (const auto r = typedElement(out.emplace_back(), type); r != ParseResult::success) return r;
    if (const auto r = next(']', ParseResult::expected_array_separator, true, done); r != ParseResult::success) {
      return r;
    }
  }
  return ParseResult::success;
}

// One integer of a typed array, saturated at the limits of its 64-bit kind.
ParseResult Parser::typedElement(Value& out, ElementType type) {
  constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();
  bool negative = false;
  if (cur_ != end_ && *cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (atEnd()) return ParseResult::unexpected_end;
  if (!isdigit_ascii(*cur_)) return ParseResult::invalid_typed_array;
  std::uint64_t magnitude = 0;
  if (*cur_ == '0') {
    ++cur_;
  } else {
    while (cur_ != end_ && isdigit_ascii(*cur_)) {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      // Saturates without overflowing. With 1844674407370955161 read so far, a digit 5 passes the
      // test and gives exactly the maximum, 18446744073709551615; a digit 6 lowers the bound to
      // 1844674407370955160 and yields the maximum instead. Once there, the value exceeds the
      // bound for every further digit and stays.
      magnitude = magnitude > (maxU64 - digit) / 10 ? maxU64 : magnitude * 10 + digit;
      ++cur_;
    }
  }
  if (atEnd()) return ParseResult::unexpected_end;
  if (endsTypedElementBadly(*cur_)) return ParseResult::invalid_typed_array;

  auto& v = out.variant();
  if (type == ElementType::unsignedInteger) {
    // Negative numbers saturate at the lower limit of the unsigned kind, so -5 becomes 0.
    v.emplace<std::uint64_t>(negative ? 0 : magnitude);
  } else {
    constexpr auto maxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::int64_t signedValue;
    if (negative) {
      // A magnitude of 9223372036854775808 or more gives the minimum, which is exact for that
      // first value. Testing before the cast keeps the negation within range, as the minimum has
      // no positive counterpart.
      signedValue = magnitude > maxI64 ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
    } else {
      signedValue = magnitude > maxI64 ? std::numeric_limits<std::int64_t>::max()
                                       : static_cast<std::int64_t>(magnitude);
    }
    v.emplace<std::int64_t>(signedValue);
  }
  return ParseResult::success;
}

}  // namespace

// `cursor` must stand on the '{', since white space before it gives expected_object. On return it
// is just behind the closing '}' or where the failure was found; text after the object is not
// examined.
ParseResult JsonReader::parseObject(const char*& cursor, const char* end, bool allowComments, Object& result) {
  result.clear();
  Parser parser(cursor, end, allowComments);
  ParseResult r;
  try {
    r = parser.object(result);
  } catch (...) {
    // An exception, for example from a "vxtype" of the wrong kind, also leaves `result` empty, but
    // `cursor` keeps its old value.
    result.clear();
    throw;
  }
  // Callers get either the complete object or an empty one, never the members read before a
  // failure.
  if (r != ParseResult::success) result.clear();
  cursor = parser.cursor();
  return r;
}

}  // namespace foundation::msg_svc::transport::layers::serialization
