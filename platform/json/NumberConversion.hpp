#pragma once
// Conversion of number text to double.
//
// Thread safety: no state.

namespace foundation::json {

/// The double nearest to the decimal number text [first, last) (JSON number syntax: optional
/// minus, digits, optional fraction and exponent). A magnitude too large gives an infinity of
/// the number's sign, one too small gives zero (or the nearest subnormal).
double string_to_double(const char* first, const char* last) noexcept;

}  // namespace foundation::json
