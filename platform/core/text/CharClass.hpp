#pragma once
// ASCII character classification that does not depend on the locale (unlike <cctype>) and is
// defined for every char value, negative ones included.
//
// Thread safety: pure functions.

namespace foundation::core {

/// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool isspace_ascii(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/// '0' to '9'.
constexpr bool isdigit_ascii(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace foundation::core
