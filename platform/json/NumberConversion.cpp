#include "platform/json/NumberConversion.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace foundation::json {

double string_to_double(const char* first, const char* last) noexcept {
  double value = 0.0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) [[unlikely]] {
    // from_chars leaves the value alone when the magnitude is out of range; strtod gives the
    // infinity or the zero that the text rounds to. Rare enough to afford a copy.
    try {
      const std::string text(first, last);
      value = std::strtod(text.c_str(), nullptr);
    } catch (...) {
      value = 0.0;
    }
  }
  return value;
}

}  // namespace foundation::json
