/*
 * Checks the JSON library through its public functions: values are written to text, numbers read
 * from text, UTF-16 turned into UTF-8, parse results described and values compared. The tests
 * share no state and can run in any order. The expected text is exact, so a change in key order,
 * spacing, escaping or number format fails here. Writer and number parser are also checked against
 * each other, by parsing written doubles back to the same value.
 */
#include "platform/json/Writer.hpp"

#include "platform/json/NumberConversion.hpp"
#include "platform/json/ParseResult.hpp"
#include "platform/json/Traits.hpp"
#include "platform/json/Unicode.hpp"
#include "platform/json/Value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace {

using namespace foundation::json;

TEST(JsonWriter, WritesCompactTextInKeyOrder) {
  // The keys are listed out of order and come out sorted. Null and Undefined both become null
  // inside an array, and 1.0 is written as 1, without a fraction.
  const Object o{{"srcQueue", "q2"},
                 {"dstExchange", "exA"},
                 {"requestReply", false},
                 {"id", "0x1a 0"},
                 {"n", Array{Null{}, Undefined{}, 1.0, -2.5, std::int64_t{-7}, std::uint64_t{7}, 0.5f}}};
  EXPECT_EQ(serialize(o), R"({"dstExchange":"exA","id":"0x1a 0","n":[null,null,1,-2.5,-7,7,0.5],"requestReply":false,"srcQueue":"q2"})");
  EXPECT_EQ(serialize(Value(Object{})), "{}");
  EXPECT_EQ(serialize(Value(Array{})), "[]");
  std::string out = "prefix:";
  // This overload appends to the string it is given, so the prefix has to survive.
  serialize(Value(true), out);
  EXPECT_EQ(out, "prefix:true");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharactersOnly) {
  // The slash stays as it is, while 0x7f is escaped along with the characters below 0x20.
  EXPECT_EQ(serialize(Value(std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f", 14))), R"("a\"b\\c/\b\f\n\r\t\u0001\u001f\u007f")");
  // The length is passed because a plain C string would end at the zero byte.
  EXPECT_EQ(serialize(Value(std::string("\0x", 2))), R"("\u0000x")");
  // Bytes from 0x80 up are copied as they are, even the lone 0xFF, which is not valid UTF-8.
  EXPECT_EQ(serialize(Value("h\xC3\xA9 \xF0\x9F\x98\x80 \xFF")), "\"h\xC3\xA9 \xF0\x9F\x98\x80 \xFF\"");
}

TEST(JsonWriter, NumbersAreExactOrShortestRoundTrip) {
  EXPECT_EQ(serialize(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(serialize(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(serialize(Value(0.1)), "0.1");
  EXPECT_EQ(serialize(Value(1e300)), "1e+300");
  EXPECT_EQ(serialize(Value(-0.0)), "-0");
  // A float keeps its own shortest form; widened to double first, it would print as
  // 0.10000000149011612.
  EXPECT_EQ(serialize(Value(0.1f)), "0.1");
  EXPECT_EQ(serialize(Value(std::nan(""))), "null");
  EXPECT_EQ(serialize(Value(-std::numeric_limits<double>::infinity())), "null");
  for (double d : {1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456789.125, -2.2250738585072014e-308}) {
    const std::string text = serialize(Value(d));
    EXPECT_EQ(string_to_double(text.data(), text.data() + text.size()), d) << text;
  }
}

TEST(JsonNumbers, StringToDoubleHandlesRangeEnds) {
  auto parse = [](const std::string& s) { return string_to_double(s.data(), s.data() + s.size()); };
  EXPECT_EQ(parse("-12.5e1"), -125.0);
  EXPECT_EQ(parse("0"), 0.0);
  EXPECT_EQ(parse("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(parse("-0")));
  // 2^53 + 1 lies halfway between two doubles, and the tie goes to the even one, 2^53.
  EXPECT_EQ(parse("9007199254740993"), 9007199254740992.0);
}

TEST(JsonUnicode, ConvertsUnitsAndReplacesBrokenSurrogates) {
  EXPECT_EQ(u16_to_u8(u"A\u00e9\u65e5"), "A\xC3\xA9\xE6\x97\xA5");
  EXPECT_EQ(u16_to_u8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The literal is split because \xD800 directly followed by A would be read as one longer hex
  // escape.
  EXPECT_EQ(u16_to_u8(std::u16string_view(u"\xD800" u"A", 2)), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(u16_to_u8(std::u16string_view(u"\xDC00", 1)), "\xEF\xBF\xBD");
  EXPECT_EQ(u16_to_u8(std::u16string_view(u"\xDBFF", 1)), "\xEF\xBF\xBD");
  const char16_t nul = 0;
  EXPECT_EQ(u16_to_u8(std::u16string_view(&nul, 1)), std::string(1, '\0'));
  std::string out = "x";
  u16_to_u8(u"\u07ff\uffff", out);
  EXPECT_EQ(out, "x\xDF\xBF\xEF\xBF\xBF");
}

TEST(JsonParseResult, EveryCodeHasItsOwnDescription) {
  std::set<std::string> seen;
  for (int code = 0; code <= 21; ++code) {
    const auto& text = get_parse_result_description(static_cast<ParseResult>(code));
    EXPECT_FALSE(text.empty());
    // insert reports false for a text already in the set, so two codes sharing a description fail
    // here.
    EXPECT_TRUE(seen.insert(text).second) << code;
  }
  EXPECT_EQ(get_parse_result_description(static_cast<ParseResult>(99)), "unknown parse result");
  EXPECT_EQ(get_parse_result_description(static_cast<ParseResult>(-1)), "unknown parse result");
}

TEST(JsonValue, KindsAndEquality) {
  EXPECT_EQ(Value().kind(), Kind::undefined);
  EXPECT_EQ(Value(1).kind(), Kind::int64);
  EXPECT_EQ(Value(1u).kind(), Kind::uint64);
  EXPECT_EQ(Value(1.0f).kind(), Kind::real32);
  EXPECT_EQ(Value("x").kind(), Kind::string);
  // Equality compares the kind as well as the number.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(1u));
  EXPECT_EQ(Value(Object{{"a", Array{1.0}}}), Value(Object{{"a", Array{1.0}}}));
  EXPECT_EQ(traits<std::string>::name, "string");
  EXPECT_EQ(Value(Array{}).kindName(), "array");
}

}  // namespace
