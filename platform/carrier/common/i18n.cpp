/*
 * Decodes UTF-8 by hand and encodes it back, putting one substitute character in place of input
 * that has no valid form. Decoding moves at least one byte forward on each pass, so it ends on
 * malformed input too. Encoding goes code point by code point through a helper that does its own
 * range check. Nothing is remembered between calls, so a sequence split over two calls is not
 * joined.
 */
#include "platform/carrier/common/i18n.hpp"

#include <cstdint>

namespace foundation::vorant::common::i18n {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

std::wstring toWide(std::string_view utf8) {
  std::wstring out;
  // Enough for the whole result: a byte yields at most one wide character.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    // Lead byte: number of continuation bytes and the smallest code point it may encode
    // (anything smaller is an overlong form and refused).
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 could start nothing but overlong forms, and 0xF5 upward would pass U+10FFFF,
    // so these are refused as leads.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, minimum = 0x10000;
    } else {
      out.push_back(static_cast<wchar_t>(replacement));
      ++i;
      continue;
    }
    std::size_t j = 1;
    // Example: E2 82 AC starts with cp = 2, then 130, then 8364, which is U+20AC.
    for (; j <= extra && i + j < n && isContinuation(p[i + j]); ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
    if (j <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A truncated or invalid sequence: one replacement for the bytes consumed so far.
      out.push_back(static_cast<wchar_t>(replacement));
      // After a broken sequence the offending byte is read again as a lead: E2 82 41 gives one
      // replacement, then 'A'.
      i += (j <= extra) ? j : extra + 1;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return out;
}

std::string toNarrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  // Going through the unsigned type turns a negative wchar_t into a value above 0x10FFFF, which is
  // then replaced.
  for (const wchar_t w : wide) appendUtf8(out, static_cast<char32_t>(static_cast<std::uint32_t>(w)));
  return out;
}

}  // namespace foundation::vorant::common::i18n
