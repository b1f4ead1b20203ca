/*
 * Runs all 256 byte values through both classifiers in ascending order, so the collected strings
 * show exactly which characters are accepted and that no others are.
 */
#include "platform/core/text/CharClass.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CharClass, ClassifiesAsciiOnlyAndEveryCharValue) {
  std::string spaces;
  std::string digits;
  for (int c = -128; c < 128; ++c) {
    if (foundation::core::isspace_ascii(static_cast<char>(c))) spaces.push_back(static_cast<char>(c));
    if (foundation::core::isdigit_ascii(static_cast<char>(c))) digits.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(spaces, "\t\n\v\f\r ");
  EXPECT_EQ(digits, "0123456789");
}

}  // namespace
