/*
 * Checks the checked access to JSON values: a value converts to the kind it holds, and a request
 * for another kind throws a std::runtime_error whose text names both kinds. The first tests call
 * valueAs directly, with the helper template turning the exception text into a string that can be
 * compared. Later tests look up members of an object, where absence is an ordinary result and a
 * wrong kind is still an error. The last one covers narrowing a double to 32 bits. The tests share
 * no state.
 */
#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using foundation::json::Array;
using foundation::json::Null;
using foundation::json::Object;
using foundation::json::Undefined;
using foundation::json::Value;
namespace ser = foundation::msg_svc::transport::layers::serialization;

// Folds both results into one string, so a single comparison covers success and the exact message.
// An exception not derived from std::runtime_error passes through and fails the test.
template <class T>
std::string conversionError(const Value& v) {
  try {
    (void)ser::valueAs<T>(v);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(JsonConversions, EachKindConvertsOnlyToItself) {
  const Value values[] = {Undefined{},         Null{},   true,     1.5,     std::int64_t{-3}, std::uint64_t{3},
                          2.5f,                "text",   Object{}, Array{}};
  // Runs parallel to the values above by index, so a new kind needs an entry at the same position
  // in both arrays.
  const char* const names[] = {"undefined", "null", "bool", "double", "int64", "uint64", "float", "string", "object", "array"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const Value& v = values[i];
    EXPECT_EQ(v.kindName(), names[i]);
    const std::string held = names[i];
    EXPECT_EQ(conversionError<std::string>(v), held == "string" ? "no error" : "invalid conversion: " + held + " to string");
    EXPECT_EQ(conversionError<bool>(v), held == "bool" ? "no error" : "invalid conversion: " + held + " to bool");
    EXPECT_EQ(conversionError<double>(v), held == "double" ? "no error" : "invalid conversion: " + held + " to double");
    EXPECT_EQ(conversionError<Object>(v), held == "object" ? "no error" : "invalid conversion: " + held + " to object");
    EXPECT_EQ(conversionError<Array>(v), held == "array" ? "no error" : "invalid conversion: " + held + " to array");
  }
  EXPECT_EQ(ser::valueAs<std::string>(Value("abc")), "abc");
  EXPECT_EQ(ser::valueAs<double>(Value(2.0)), 2.0);
  EXPECT_TRUE(ser::valueAs<bool>(Value(true)));
  EXPECT_EQ(ser::valueAs<std::int64_t>(Value(std::int64_t{-7})), -7);
}

TEST(JsonConversions, MovingOutLeavesNoCopyBehind) {
  Value v(std::string(100, 'x'));
  // A hundred characters exceed the inline buffer of common std::string implementations, so the
  // text lives on the heap. Finding the same address after the conversion proves that the buffer
  // was handed over.
  const char* data = v.getIf<std::string>()->data();
  const std::string taken = ser::valueAs<std::string>(std::move(v));
  EXPECT_EQ(taken.data(), data);
  EXPECT_THROW(ser::valueAs<Object>(Value(1.0)), std::runtime_error);
}

TEST(JsonConversions, MemberLookupDistinguishesMissingFromWrongKind) {
  const Object o{{"name", "x"}, {"major", 1.0}, {"flag", false}, {"list", Array{1.0}}};
  EXPECT_EQ(ser::memberAs<std::string>(o, "name"), std::optional<std::string>("x"));
  EXPECT_EQ(ser::memberAs<double>(o, "major"), std::optional<double>(1.0));
  EXPECT_EQ(ser::memberAs<bool>(o, "flag"), std::optional<bool>(false));
  EXPECT_EQ(ser::memberAs<std::string>(o, "missing"), std::nullopt);
  EXPECT_EQ(ser::findMemberAs<Array>(o, "missing"), nullptr);
  // Comparing addresses shows that the result points into the object itself, so it is valid only
  // while that member lives.
  EXPECT_EQ(ser::findMemberAs<Array>(o, "list"), o.at("list").getIf<Array>());
  try {
    ser::memberAs<std::string>(o, "major");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid conversion: double to string");
  }
  EXPECT_THROW(ser::memberAs<Object>(o, "list"), std::runtime_error);
}

// Fractions are cut toward zero before the range matters, so the accepted inputs lie strictly
// between -1 and 4294967296: -0.99 gives 0, while -1.0 overflows.
TEST(JsonConversions, UInt32RangeFollowsNumericCast) {
  EXPECT_EQ(ser::toUInt32(0.0), 0u);
  EXPECT_EQ(ser::toUInt32(-0.99), 0u);
  EXPECT_EQ(ser::toUInt32(1.98), 1u);
  EXPECT_EQ(ser::toUInt32(4294967295.99), 4294967295u);
  try {
    ser::toUInt32(-1.0);
    FAIL() << "no exception";
  } catch (const boost::numeric::negative_overflow& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: negative overflow");
  }
  try {
    ser::toUInt32(4294967296.0);
    FAIL() << "no exception";
  } catch (const boost::numeric::positive_overflow& e) {
    EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
  }
  EXPECT_THROW(ser::toUInt32(std::numeric_limits<double>::infinity()), boost::numeric::positive_overflow);
  EXPECT_THROW(ser::toUInt32(-std::numeric_limits<double>::infinity()), boost::numeric::negative_overflow);
  EXPECT_THROW(ser::toUInt32(std::nan("")), boost::numeric::bad_numeric_cast);
}

}  // namespace
