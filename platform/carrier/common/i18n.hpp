#pragma once
// Conversion between wide text (std::wstring, one UTF-32 code point per wchar_t on this platform)
// and narrow text (std::string holding UTF-8).
//
// Neither direction throws on bad input: a malformed UTF-8 sequence, a surrogate or a value above
// U+10FFFF becomes U+FFFD (the replacement character), so that texts built for diagnostics from
// outside input can always be converted.
//
// Thread safety: pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace foundation::vorant::common::i18n {

/// UTF-8 to wide text.
std::wstring toWide(std::string_view utf8);

/// Wide text to UTF-8.
std::string toNarrow(std::wstring_view wide);

}  // namespace foundation::vorant::common::i18n
