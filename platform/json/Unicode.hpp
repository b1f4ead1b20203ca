#pragma once
// UTF-16 to UTF-8 conversion.
//
// Thread safety: no state.

#include <string>
#include <string_view>

namespace foundation::json {

/// Appends the UTF-8 form of the UTF-16 code units to `out`. A valid surrogate pair becomes one
/// four-byte sequence; a surrogate that is not part of a valid pair becomes U+FFFD, and the unit
/// after an unpaired high surrogate is converted on its own.
void u16_to_u8(std::u16string_view units, std::string& out);

/// The UTF-8 form of the UTF-16 code units.
std::string u16_to_u8(std::u16string_view units);

}  // namespace foundation::json
