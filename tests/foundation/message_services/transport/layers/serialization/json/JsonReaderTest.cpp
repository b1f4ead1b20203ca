/*
 * Runs JSON texts through parseObject and checks the result code, the position where the cursor
 * stopped and the object that was built. Most tests go through one helper that hands over an
 * exactly sized copy of the text and turns the cursor into an offset. Two parameterized tables
 * cover syntax and typed integer arrays; in the latter, a "vxtype" member decides how the numbers
 * of "vxdata" are stored. Further tests bound the nesting depth, cut a valid text at each position
 * and read the writer's output back. The last group builds a ParserException from a stop position
 * and checks line, column, excerpt and caret.
 */
#include "foundation/message_services/transport/layers/serialization/JsonReader.hpp"

#include "platform/json/ParserException.hpp"
#include "platform/json/Writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using foundation::json::Array;
using foundation::json::Null;
using foundation::json::Object;
using foundation::json::ParseResult;
using foundation::json::Value;
using foundation::msg_svc::transport::layers::serialization::JsonReader;
using foundation::msg_svc::transport::layers::serialization::parseObject;

// Holds what one parse left behind. The offset counts bytes from the start of the text, so it
// stays meaningful after the buffer that the cursor pointed into is gone.
struct Outcome {
  ParseResult code;
  std::ptrdiff_t offset;  // where the cursor stopped
  Object object;
};

Outcome read(const std::string& text, bool allowComments = false) {
  // A copy without any byte after the text, so that reading past the end is caught by ASan.
  std::vector<char> bytes(text.begin(), text.end());
  const char* begin = bytes.data();
  const char* cursor = begin;
  Outcome outcome;
  // The cursor is passed by reference and moved by the parser, so the offset can be computed only
  // after this call.
  outcome.code = parseObject(cursor, begin + bytes.size(), allowComments, outcome.object);
  outcome.offset = cursor - begin;
  return outcome;
}

// One row of the syntax table. The text is a C string and ends at its first zero byte, so a row
// cannot hold an embedded NUL; allowComments comes last so that rows can omit it.
struct CodeCase {
  const char* text;
  ParseResult code;
  std::ptrdiff_t offset;
  bool allowComments = false;
};

// Test names carry the text; white space and control characters are spelled out so that every
// name stays on one line.
std::string printable(const char* text) {
  // An empty text would otherwise leave a row without any visible name.
  std::string out = *text ? "" : "(empty)";
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ') {
      // The unsigned copy matters here: with a signed char, bytes from 0x80 up would be negative
      // and be caught by the first comparison, and %X would print them sign-extended. A tab
      // becomes <09>, which needs five of the eight buffer bytes including the terminator.
      out += '_';
    } else if (c < 0x20 || c >= 0x7F || c == ';') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// The suffix tells apart rows that have the same text but a different comment setting.
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << printable(c.text) << (c.allowComments ? "_(comments)" : "");
}

class ReaderCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ReaderCodes, CodeAndCursor) {
  const auto& c = GetParam();
  const auto outcome = read(c.text, c.allowComments);
  // Compared as integers so that a mismatch prints the numeric codes.
  EXPECT_EQ(static_cast<int>(outcome.code), static_cast<int>(c.code));
  EXPECT_EQ(outcome.offset, c.offset);
  // A failed parse must not hand out the members it had read before the error.
  if (outcome.code != ParseResult::success) {
    EXPECT_TRUE(outcome.object.empty());
  }
}

using R = ParseResult;

// Offsets count from 0 and name the byte the parser stopped at. In {"a":1,} the closing brace is
// byte 7, where a member name was due. Success stops right after the outermost brace, so {}x
// succeeds with offset 2 and the caller has to look at the rest. A literal with a wrong character
// falls back to the start of the value (tru} gives 5), while one cut off by the end of the text
// reports the end (tru gives 8). After a high surrogate, fewer than six remaining bytes count as
// the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderCodes,
    ::testing::Values(
        // objects
        CodeCase{"{}", R::success, 2}, CodeCase{"{} ", R::success, 2}, CodeCase{"{}x", R::success, 2},
        CodeCase{" {}", R::expected_object, 0}, CodeCase{"", R::unexpected_end, 0},
        CodeCase{"[]", R::expected_object, 0}, CodeCase{"{", R::unexpected_end, 1},
        CodeCase{"{ \t\r\n\v\f}", R::success, 8}, CodeCase{"{ ", R::unexpected_end, 2},
        CodeCase{"{\"a\"", R::unexpected_end, 4}, CodeCase{"{\"a\" 1}", R::expected_colon, 5},
        CodeCase{"{\"a\":", R::unexpected_end, 5}, CodeCase{"{\"a\":}", R::expected_string, 5},
        CodeCase{"{\"a\":1", R::unexpected_end, 6}, CodeCase{"{\"a\":1 2}", R::expected_object_separator, 7},
        CodeCase{"{\"a\":1,}", R::expected_string, 7}, CodeCase{"{\"a\":1,", R::unexpected_end, 7},
        CodeCase{"{1:2}", R::expected_string, 1}, CodeCase{"{\"a\" : 1 , \"b\" : 2 }", R::success, 20},
        CodeCase{"{\"a\":{\"b\":}}", R::expected_string, 10}, CodeCase{"{\"a\":{}}", R::success, 8},
        // values: the attempt that gets furthest decides; unknown first characters give 8
        CodeCase{"{\"a\":x}", R::expected_string, 5}, CodeCase{"{\"a\":tru}", R::expected_string, 5},
        CodeCase{"{\"a\":tru", R::unexpected_end, 8}, CodeCase{"{\"a\":fals", R::unexpected_end, 9},
        CodeCase{"{\"a\":nul}", R::expected_string, 5}, CodeCase{"{\"a\":nul", R::unexpected_end, 8},
        CodeCase{"{\"a\":truex}", R::expected_object_separator, 9}, CodeCase{"{\"a\":null}", R::success, 10},
        CodeCase{"{\"a\":false}", R::success, 11},
        // numbers
        CodeCase{"{\"a\":-x}", R::expected_digit, 6}, CodeCase{"{\"a\":-", R::expected_digit, 6},
        CodeCase{"{\"a\":1.}", R::expected_fraction_digit, 7}, CodeCase{"{\"a\":1.e5}", R::expected_fraction_digit, 7},
        CodeCase{"{\"a\":1e}", R::expected_exponent_digit, 7}, CodeCase{"{\"a\":1E+}", R::expected_exponent_digit, 8},
        CodeCase{"{\"a\":012}", R::expected_object_separator, 6}, CodeCase{"{\"a\":-0.5e-3}", R::success, 13},
        CodeCase{"{\"a\":+1}", R::expected_string, 5}, CodeCase{"{\"a\":.5}", R::expected_string, 5},
        // arrays
        CodeCase{"{\"a\":[]}", R::success, 8}, CodeCase{"{\"a\":[ ]}", R::success, 9},
        CodeCase{"{\"a\":[1,]}", R::expected_string, 8}, CodeCase{"{\"a\":[1 2]}", R::expected_array_separator, 8},
        CodeCase{"{\"a\":[", R::unexpected_end, 6}, CodeCase{"{\"a\":[1", R::unexpected_end, 7},
        CodeCase{"{\"a\":[1}", R::expected_array_separator, 7}, CodeCase{"{\"a\":[[1],[2,[3]]]}", R::success, 19},
        // strings
        CodeCase{"{\"a\":\"abc", R::unexpected_end, 9}, CodeCase{"{\"a\":\"\\x\"}", R::invalid_escape, 7},
        CodeCase{"{\"a\":\"\\", R::unexpected_end, 7}, CodeCase{"{\"a\":\"\\u12G4\"}", R::invalid_unicode_escape, 10},
        CodeCase{"{\"a\":\"\\u12", R::unexpected_end, 8},
        CodeCase{"{\"a\":\"\\uD800xxxxxx\"}", R::invalid_unicode_escape, 12},
        CodeCase{"{\"a\":\"\\uD800x\"}", R::unexpected_end, 12},
        CodeCase{"{\"a\":\"\\uD800\\u12x4\"}", R::invalid_unicode_escape, 16},
        CodeCase{"{\"a\":\"\t\n\x01\"}", R::success, 11}, CodeCase{"{\"a\x01\":\"\\\"\\/\\\\\"}", R::success, 15},
        // comments, only when allowed
        CodeCase{"{// c\n\"a\":1}", R::expected_string, 1},
        CodeCase{"{// c\n\"a\":1}", R::success, 12, true},
        CodeCase{"{/* c */\"a\" /**/ : /*\n*/ 1 // x\n}", R::success, 33, true},
        CodeCase{"{/ \"a\":1}", R::expected_string, 1, true}, CodeCase{"{\"a\":1 /* open", R::unexpected_end, 14, true},
        CodeCase{"{\"a\":1 // open", R::unexpected_end, 14, true}, CodeCase{"{} // after", R::success, 2, true}));

// The text has eight members but "a" occurs twice, so seven remain and "a" keeps 1 rather than 2.
// The exponent is applied as well: -12.5e1 becomes -125.
TEST(JsonReader, ReadsEveryKindAndKeepsTheFirstOfDuplicateMembers) {
  const auto outcome =
      read("{\"s\":\"x\\ty\",\"n\":-12.5e1,\"t\":true,\"f\":false,\"z\":null,\"o\":{\"k\":[1,\"2\",[]]},\"a\":1,\"a\":2}");
  ASSERT_EQ(outcome.code, ParseResult::success);
  const Object& o = outcome.object;
  EXPECT_EQ(o.at("s"), Value("x\ty"));
  EXPECT_EQ(o.at("n"), Value(-125.0));
  EXPECT_EQ(o.at("t"), Value(true));
  EXPECT_EQ(o.at("f"), Value(false));
  EXPECT_EQ(o.at("z"), Value(Null{}));
  EXPECT_EQ(o.at("o"), Value(Object{{"k", Array{1.0, "2", Array{}}}}));
  EXPECT_EQ(o.at("a"), Value(1.0));
  EXPECT_EQ(o.size(), 7u);
}

TEST(JsonReader, DecodesEscapesThroughUtf16) {
  const auto outcome = read(R"({"e":"\u00e9\u65E5\uD83D\uDE00\uD800\u0041\uDC00","c":"\b\f\n\r\t\"\\\/"})");
  ASSERT_EQ(outcome.code, ParseResult::success);
  // The literal is split before the A because a hex escape takes every hex digit that follows, so
  // \xBDA would be read as one oversized escape.
  EXPECT_EQ(outcome.object.at("e"), Value("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD" "A\xEF\xBF\xBD"));
  EXPECT_EQ(outcome.object.at("c"), Value("\b\f\n\r\t\"\\/"));
}

TEST(JsonReader, NestingIsBoundedWithoutRecursingWithoutEnd) {
  auto nested = [](std::size_t arrays) {
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The outermost object is depth 1, so 511 arrays inside it are the deepest accepted text.
  const auto deepest = nested(JsonReader::maxNestingDepth - 1);
  EXPECT_EQ(read(deepest).code, ParseResult::success);

  const auto tooDeep = read(nested(JsonReader::maxNestingDepth));
  EXPECT_EQ(tooDeep.code, ParseResult::nesting_too_deep);
  // The prefix {"a": takes 5 bytes and 511 brackets are accepted, so the cursor stands on the
  // 512th bracket, at 5 + 512 - 1 = 516.
  EXPECT_EQ(tooDeep.offset, static_cast<std::ptrdiff_t>(5 + JsonReader::maxNestingDepth - 1));

  // 100000 unclosed objects would exhaust the stack if the reader recursed for each of them. The
  // limit has to be reported before the missing ends are noticed.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  const auto hostile = read(objects);
  EXPECT_EQ(hostile.code, ParseResult::nesting_too_deep);
  // Each level takes the 5 bytes {"a": and 512 levels are accepted, so the stop is the 513th
  // brace, at 5 * 512 = 2560.
  EXPECT_EQ(hostile.offset, static_cast<std::ptrdiff_t>(5 * JsonReader::maxNestingDepth));
  EXPECT_EQ(read(std::string(1, '{') + "\"a\":" + std::string(100000, '[')).code, ParseResult::nesting_too_deep);
}

// The final brace closes the whole text, so each shorter prefix is incomplete, the empty one
// included. The text mixes escapes, numbers, nesting and a typed array so that cuts fall inside
// many kinds of token, and the offset bound shows that the cursor does not pass the cut.
TEST(JsonReader, EveryPrefixOfAValidTextFailsInsideTheText) {
  const std::string text =
      R"({"dstExchange":"exA","id":"0x1a 0","n":[1,-2.5e+3,{"x":null}],"t":true,"u":"\u00e9\uD83D\uDE00","vxtype":"int64","vxdata":[1, -2]})";
  ASSERT_EQ(read(text).code, ParseResult::success);
  for (std::size_t n = 0; n < text.size(); ++n) {
    const auto outcome = read(text.substr(0, n));
    EXPECT_NE(outcome.code, ParseResult::success) << n;
    EXPECT_LE(outcome.offset, static_cast<std::ptrdiff_t>(n)) << n;
    EXPECT_TRUE(outcome.object.empty());
  }
}

// Typed integer arrays -------------------------------------------------------------------------

template <class Integer>
Array arrayOf(std::initializer_list<Integer> values) {
  // Each element is converted to a Value from its own integer type, so the array holds int64 or
  // uint64 kinds and not doubles.
  return Array(values.begin(), values.end());
}

Array integers(std::initializer_list<std::int64_t> values) { return arrayOf(values); }
Array unsignedIntegers(std::initializer_list<std::uint64_t> values) { return arrayOf(values); }

// One row of the typed array table. A failing row passes {} for the expected data, since it is not
// looked at.
struct TypedCase {
  const char* text;
  ParseResult code;
  std::ptrdiff_t offset;  // checked for failures only
  Value vxdata;           // checked for successes only
};

void PrintTo(const TypedCase& c, std::ostream* os) { *os << printable(c.text); }

class TypedArrays : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedArrays, ElementsAndCodes) {
  const auto& c = GetParam();
  const auto outcome = read(c.text);
  // Fatal on purpose: after an unexpected failure the object is empty and the lookup of "vxdata"
  // below would throw.
  ASSERT_EQ(static_cast<int>(outcome.code), static_cast<int>(c.code));
  if (c.code == ParseResult::success) {
    EXPECT_EQ(outcome.object.at("vxdata"), c.vxdata) << foundation::json::serialize(outcome.object);
    if (outcome.object.count("vxtype")) {
      // The type name must remain in the object as an ordinary string member, even though the
      // reader acts on it.
      EXPECT_TRUE(outcome.object.at("vxtype").is<std::string>());
    }
  } else {
    EXPECT_EQ(outcome.offset, c.offset);
  }
}

constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();

// The type name selects only signed or unsigned 64-bit storage; its width is not enforced, so int8
// keeps 1000. Values beyond the 64-bit range are clamped: 18446744073709551615 becomes the int64
// maximum, and -5 under uint8 becomes 0. Without a type, or with "float", the numbers stay
// doubles, and a type inside a nested object does not reach the outer one. In the failing rows
// with "int8" first, the opening bracket is byte 26, so [1.5] stops at 28, on the decimal point.
INSTANTIATE_TEST_SUITE_P(
    Table, TypedArrays,
    ::testing::Values(
        TypedCase{R"({"vxtype":"uint64","vxdata":[18446744073709551615,0]})", R::success, 0,
                  unsignedIntegers({u64max, 0})},
        TypedCase{R"({"vxtype":"int64","vxdata":[18446744073709551615,0]})", R::success, 0, integers({i64max, 0})},
        TypedCase{R"({"vxdata":[1,2],"vxtype":"int32"})", R::success, 0, integers({1, 2})},
        TypedCase{R"({"vxdata":[1,2],"vxtype":"float"})", R::success, 0, Array{1.0, 2.0}},
        TypedCase{R"({"vxdata":[1,2]})", R::success, 0, Array{1.0, 2.0}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1000, -1000]})", R::success, 0, integers({1000, -1000})},
        TypedCase{R"({"vxtype":"int16","vxdata":[-9223372036854775808,-9223372036854775809,-99999999999999999999999]})",
                  R::success, 0, integers({i64min, i64min, i64min})},
        TypedCase{R"({"vxtype":"uint8","vxdata":[-5,-0,99999999999999999999999,18446744073709551616]})", R::success, 0,
                  unsignedIntegers({0, 0, u64max, u64max})},
        TypedCase{R"({"vxtype":"uint16","vxdata":[ 1 ,	2
,3 ]})", R::success, 0, unsignedIntegers({1, 2, 3})},
        TypedCase{R"({"vxtype":"uint32","vxdata":[]})", R::success, 0, Array{}},
        TypedCase{R"({"vxtype":"int32","vxdata":[ ]})", R::success, 0, Array{}},
        // a later valid type does not change data already typed; a later unknown one keeps the type
        TypedCase{R"({"vxtype":"int32","vxdata":[7],"vxtype":"uint8"})", R::success, 0, integers({7})},
        TypedCase{R"({"vxtype":"int32","vxtype":"bogus","vxdata":[7]})", R::success, 0, integers({7})},
        TypedCase{R"({"o":{"vxtype":"int32"},"vxdata":[3]})", R::success, 0, Array{3.0}},
        // failures
        TypedCase{R"({"vxtype":"int8","vxdata":[1.5]})", R::invalid_typed_array, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1,"x"]})", R::invalid_typed_array, 29, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1e3]})", R::invalid_typed_array, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1 E3]})", R::invalid_typed_array, 29, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1{]})", R::invalid_typed_array, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1}]})", R::expected_array_separator, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[01]})", R::expected_array_separator, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[-]})", R::invalid_typed_array, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[true]})", R::invalid_typed_array, 27, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[1,]})", R::invalid_typed_array, 29, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[-)", R::unexpected_end, 28, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[12)", R::unexpected_end, 29, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":[12 )", R::unexpected_end, 30, {}},
        TypedCase{R"({"vxtype":"int8","vxdata":"abc"})", R::expected_array, 26, {}},
        // data read before its type is parsed again, and a failure then points into the data
        TypedCase{R"({"vxdata":"abc","vxtype":"int8"})", R::expected_array, 10, {}},
        TypedCase{R"({"vxdata":[1.5],"vxtype":"int8"})", R::invalid_typed_array, 12, {}}));

// A "vxtype" of another kind is reported by an exception, not by a result code, so callers of
// parseObject have to expect both.
TEST(JsonReader, TypeNameThatIsNotAStringThrowsTheConversionError) {
  try {
    read(R"({"vxtype":5,"vxdata":[1]})");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid conversion: double to string");
  }
  // No "vxdata" is present here, so the kind of the type name is checked even when there is no
  // array to convert.
  const std::string nested = R"({"o":{"vxtype":[1]}})";
  const char* cursor = nested.data();
  Object out{{"stale", 1.0}};
  EXPECT_THROW(parseObject(cursor, nested.data() + nested.size(), false, out), std::runtime_error);
  // After the exception the stale member is gone and the cursor is still at the start, so neither
  // partial output nor a partial position reaches the caller.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cursor, nested.data());
}

// Writer output read back ----------------------------------------------------------------------

TEST(JsonRoundTrip, WriterOutputReadsBackToTheSameValues) {
  std::string controls;
  // Starts at 0, so the string contains a real NUL byte, which must survive as part of the value.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7F\"\\/";
  // Ends with FF FE, which is not valid UTF-8; the comparison below requires these bytes to come
  // back unchanged.
  const std::string nonAscii = "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xFF\xFE";
  // Extremes for printing doubles: the smallest subnormal, the largest finite value, a negative
  // zero and a fraction without a finite decimal form. The last literal is 2^53 + 1, which no
  // double can represent, so it is already rounded to 9007199254740992 before it is written.
  const std::vector<double> doubles = {0.1,     -0.0,          1.0 / 3.0, 1e300, -1e-300, 5e-324,
                                       1.7976931348623157e308, 123456789.125, 2.5e-8, 9007199254740993.0};

  Object object;
  object["controls"] = controls;
  object["nonAscii"] = nonAscii;
  object[controls] = "key with controls";
  object["nested"] = Object{{"a", Array{true, false, Null{}, Object{}}}};
  Array numbers;
  for (double d : doubles) numbers.emplace_back(d);
  object["doubles"] = numbers;
  // Without this type name the integers below would come back as doubles.
  object["vxtype"] = "int64";
  object["vxdata"] = integers({i64min, -1, 0, i64max});

  const std::string text = foundation::json::serialize(object);
  // The control characters include a line feed, so this also shows that the writer escapes it.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto outcome = read(text);
  ASSERT_EQ(outcome.code, ParseResult::success) << text;
  EXPECT_EQ(outcome.offset, static_cast<std::ptrdiff_t>(text.size()));
  EXPECT_EQ(outcome.object, object);
  // Negative zero compares equal to zero, so the object comparison above cannot notice a lost
  // sign; index 1 is the -0.0 in the list.
  EXPECT_TRUE(std::signbit(*outcome.object.at("doubles").getIf<Array>()->at(1).getIf<double>()));
}

TEST(JsonRoundTrip, UnsignedIntegersAndPlainIntegersReadBackAsWritten) {
  Object object{{"vxtype", "uint64"}, {"vxdata", unsignedIntegers({0, 1, u64max})}};
  EXPECT_EQ(read(foundation::json::serialize(object)).object, object);

  // Outside typed arrays integers are written exactly and read as the nearest double.
  const Object plain{{"big", i64min}, {"u", u64max}};
  const auto text = foundation::json::serialize(plain);
  EXPECT_EQ(text, R"({"big":-9223372036854775808,"u":18446744073709551615})");
  const auto outcome = read(text);
  ASSERT_EQ(outcome.code, ParseResult::success);
  // The minimum is -2^63 and exact as a double. The unsigned maximum, 2^64 - 1, is not, and rounds
  // up to 2^64, which is why the next line ends in 616 instead of 615.
  EXPECT_EQ(outcome.object.at("big"), Value(-9223372036854775808.0));
  EXPECT_EQ(outcome.object.at("u"), Value(18446744073709551616.0));
}

// ParserException built from the reader's stop position ---------------------------------------

TEST(JsonParserException, NamesLineColumnAndShowsTheCaretUnderTheStop) {
  // The reader stops at the x on the third line. Seven characters precede it there, and the column
  // is that count, so lines count from 1 but columns from 0. The caret line has a tab and seven
  // spaces, which puts the caret under the x.
  const std::string text = "{\"a\":1,\n\"b\":2,\n\"abc\": x}";
  const char* cursor = text.data();
  Object out;
  const auto code = parseObject(cursor, text.data() + text.size(), false, out);
  ASSERT_EQ(code, ParseResult::expected_string);
  const foundation::json::ParserException e(text.data(), cursor, text.data() + text.size(), code,
                                            foundation::json::get_parse_result_description(code));
  EXPECT_EQ(std::string(e.what()),
            "JSON ParserException (E0008): " + foundation::json::get_parse_result_description(code) +
                " (Line 3, Column 7)\n\t\"abc\": x}\n\t       ^");
  EXPECT_EQ(e.line(), 3u);
  EXPECT_EQ(e.column(), 7u);
  EXPECT_EQ(e.offset(), static_cast<std::size_t>(cursor - text.data()));
  EXPECT_EQ(e.excerpt(), "\"abc\": x}");
  EXPECT_EQ(e.code(), ParseResult::expected_string);
}

TEST(JsonParserException, IncompleteTextPointsAtTheLineFeed) {
  const std::string text = "{\"a\":1}\n";
  const char* cursor = text.data();
  Object out;
  ASSERT_EQ(parseObject(cursor, text.data() + text.size(), false, out), ParseResult::success);
  const foundation::json::ParserException e(text.data(), cursor, text.data() + text.size(), ParseResult::success,
                                            "Parse incomplete");
  EXPECT_STREQ(e.what(), "JSON ParserException (E0000): Parse incomplete (Line 1, Column 7)\n\t{\"a\":1}\n\t       ^");
}

TEST(JsonParserException, ExcerptIsClippedToEightyCharactersEachSide) {
  const std::string before(100, 'b');
  const std::string after(100, 'a');
  const std::string text = "x\n" + before + "!" + after + "\nnext";
  // Skips the two bytes of the first line and the hundred b characters, so the stop is the
  // exclamation mark.
  const char* pos = text.data() + 2 + before.size();
  const foundation::json::ParserException e(text.data(), pos, text.data() + text.size(), ParseResult::unexpected_end,
                                            "m");
  EXPECT_EQ(e.line(), 2u);
  EXPECT_EQ(e.column(), 100u);
  // The 80 characters on the right include the stop itself, which leaves 79 of the a characters.
  EXPECT_EQ(e.excerpt(), std::string(80, 'b') + "!" + std::string(79, 'a'));
  const std::string what = e.what();
  EXPECT_EQ(what.substr(0, what.find('\n')), "JSON ParserException (E0019): m (Line 2, Column 100)");
  // The caret is indented by the 80 characters kept before the stop and not by the column, which
  // still reports 100 for the unclipped line.
  EXPECT_EQ(what.substr(what.rfind('\n') + 1), "\t" + std::string(80, ' ') + "^");

  // At the very end of the text the excerpt stops there.
  const std::string shortText = "{\"a\":";
  // The stop equals the end of the text, so there is no character under the caret and the
  // constructor must not read one.
  const foundation::json::ParserException atEnd(shortText.data(), shortText.data() + shortText.size(),
                                                shortText.data() + shortText.size(), ParseResult::unexpected_end, "m");
  EXPECT_EQ(atEnd.excerpt(), shortText);
  EXPECT_EQ(atEnd.column(), 5u);
}

}  // namespace
