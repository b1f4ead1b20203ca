/*
 * Checks that media types turn into text and back in each mix of qualified and lower-case form,
 * and that a type's number is read too.
 */
#include "platform/carrier/media/MediaType.hpp"

#include <gtest/gtest.h>

namespace {

using foundation::vorant::carrier::media::MediaType;
using foundation::vorant::carrier::media::toMediaType;
using foundation::vorant::carrier::media::toString;

TEST(MediaType, EveryTextFormReadsBack) {
  for (const auto type : {MediaType::None, MediaType::Tcp, MediaType::Pipe, MediaType::AnonymousPipe}) {
    for (const bool qualified : {false, true}) {
      for (const bool lowerCase : {false, true}) {
        EXPECT_EQ(toMediaType(toString(type, qualified, lowerCase)), type) << toString(type, qualified, lowerCase);
      }
    }
    EXPECT_EQ(toMediaType(std::to_string(static_cast<unsigned>(type))), type);
  }
}

TEST(MediaType, TextsOfTheLaunchedChild) {
  EXPECT_EQ(toString(MediaType::AnonymousPipe, true, true), "mediatype::anonymousnamedpipe");
  EXPECT_EQ(toString(MediaType::AnonymousPipe), "AnonymousNamedPipe");
  EXPECT_EQ(toString(MediaType::Tcp, true, false), "MediaType::TcpSocket");
  // A value outside the enumeration still gets a text, which carries its number.
  EXPECT_EQ(toString(static_cast<MediaType>(9)), "Invalid(9)");
}

TEST(MediaType, UnknownTextsAreNone) {
  // Near misses must not match in part: "3x" is not read as 3, and one colon does not replace two.
  for (const char* text : {"", "pipe", "MediaType::", "anonymousnamedpipe2", "4", "-3", "3x", "mediatype:anonymousnamedpipe"}) {
    EXPECT_EQ(toMediaType(text), MediaType::None) << text;
  }
}

}  // namespace
