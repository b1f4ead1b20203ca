/*
 * Pins the conversion between wide text and UTF-8, and the byte values and names of the transport
 * types. Valid text must survive the trip in both directions, while malformed input on either side
 * turns into U+FFFD and doesn't throw. The malformed UTF-8 cases are a table run by one
 * parameterized test.
 */
#include "platform/carrier/common/i18n.hpp"

#include "platform/carrier/common/TransportType.hpp"

#include <gtest/gtest.h>

namespace {

namespace i18n = foundation::vorant::common::i18n;
using foundation::vorant::common::TransportType;

TEST(i18n, RoundTripsEveryEncodedLength) {
  // One, two, three and four UTF-8 bytes, and the code points at each length's edges.
  const std::wstring wide = L"A\u00e9\u07ff\u0800\u6771\uffff\U00010000\U0001F600\U0010FFFF";
  const std::string narrow = i18n::toNarrow(wide);
  EXPECT_EQ(narrow,
            "A\xc3\xa9\xdf\xbf\xe0\xa0\x80\xe6\x9d\xb1\xef\xbf\xbf\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_EQ(i18n::toWide(narrow), wide);
  EXPECT_EQ(i18n::toWide(""), L"");
  EXPECT_EQ(i18n::toNarrow(L""), "");
  // The explicit length keeps the NUL and the "b" after it; a conversion that stopped at the NUL
  // would return only "a".
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(i18n::toNarrow(i18n::toWide(withNul)), withNul);
}

struct Malformed {
  const char* name;
  std::string bytes;
  std::wstring wide;
};

std::ostream& operator<<(std::ostream& os, const Malformed& c) { return os << c.name; }

class MalformedUtf8 : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedUtf8, BecomesReplacementCharacters) { EXPECT_EQ(i18n::toWide(GetParam().bytes), GetParam().wide); }

// A byte that can't start a sequence is replaced alone, so C0 AF gives two marks. A valid lead
// byte is replaced together with the continuation bytes that follow it, so the surrogate ED A0 80
// gives one. An ASCII byte after a cut sequence is kept. Literals such as "\x80" "b" are split
// because a hex escape would otherwise swallow the "b" as another digit.
INSTANTIATE_TEST_SUITE_P(
    Bytes, MalformedUtf8,
    ::testing::Values(Malformed{"LoneContinuation", "a\x80" "b", L"a\ufffdb"},
                      Malformed{"TruncatedAtEnd", "a\xe6\x9d", L"a\ufffd"},
                      Malformed{"TruncatedBeforeAscii", "\xe6\x9d" "b", L"\ufffdb"},
                      Malformed{"Overlong", "\xc0\xaf", L"\ufffd\ufffd"},
                      Malformed{"OverlongThreeBytes", "\xe0\x80\xaf", L"\ufffd"},
                      Malformed{"Surrogate", "\xed\xa0\x80", L"\ufffd"},
                      Malformed{"AboveMaximum", "\xf4\x90\x80\x80", L"\ufffd"},
                      Malformed{"InvalidLead", "\xff" "x", L"\ufffdx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(i18n, InvalidWideCharactersBecomeReplacementCharacters) {
  std::wstring wide = L"x";
  // A surrogate and a value one past U+10FFFF are appended as numbers, since a literal can't spell
  // them as universal character names. Each becomes one U+FFFD, which is EF BF BD in UTF-8.
  wide.push_back(static_cast<wchar_t>(0xD800));
  wide.push_back(static_cast<wchar_t>(0x110000));
  EXPECT_EQ(i18n::toNarrow(wide), "x\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TransportType, BytesAndTexts) {
  // The numbers are written out so that a reordering of the enum fails here. An unnamed value
  // still prints, with its number.
  EXPECT_EQ(foundation::vorant::common::toByte(TransportType::Refused), 0);
  EXPECT_EQ(foundation::vorant::common::toByte(TransportType::AsyncBoost), 2);
  EXPECT_EQ(foundation::vorant::common::toByte(TransportType::Layered), 3);
  EXPECT_EQ(foundation::vorant::common::toByte(TransportType::Vorant), 4);
  EXPECT_EQ(foundation::vorant::common::toString(TransportType::Layered), "Layered");
  EXPECT_EQ(foundation::vorant::common::toString(static_cast<TransportType>(200)), "Invalid(200)");
}

}  // namespace
