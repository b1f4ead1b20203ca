/*
 * Converts UTF-16 to UTF-8 one code unit at a time, joining a surrogate pair into one code point
 * before encoding it. Unpaired surrogates become U+FFFD, so appendCodePoint gets no surrogate
 * values from the loop.
 */
#include "platform/json/Unicode.hpp"

namespace foundation::json {

namespace {

void appendCodePoint(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9; the longer forms also carry six bits
    // in each trailing byte.
    const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

constexpr char32_t replacementCharacter = 0xFFFD;

}  // namespace

void u16_to_u8(std::u16string_view units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (isHighSurrogate(u)) {
      if (i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        appendCodePoint(cp, out);
        // Skips the low half, which would otherwise add a U+FFFD of its own.
        ++i;
      } else {
        appendCodePoint(replacementCharacter, out);
      }
    } else if (isLowSurrogate(u)) {
      appendCodePoint(replacementCharacter, out);
    } else {
      appendCodePoint(u, out);
    }
  }
}

std::string u16_to_u8(std::u16string_view units) {
  std::string out;
  u16_to_u8(units, out);
  return out;
}

}  // namespace foundation::json
