/*
 * Renders an ID as text, collecting each word's hex digits lowest first and writing them out in
 * reverse.
 */
#include "platform/exchange/IDType.hpp"

#include <ostream>

namespace foundation::msg_svc::exchange {

namespace {

void appendWord(std::string& out, std::int64_t word) {
  if (word == 0) {
    out += '0';
    return;
  }
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[16];
  int length = 0;
  // Unsigned, so the shift brings in zeros and the loop ends for negative words: -1 gives sixteen
  // digits, filling buffer exactly.
  for (auto value = static_cast<std::uint64_t>(word); value != 0; value >>= 4) {
    buffer[length++] = digits[value & 0xf];
  }
  out += "0x";
  while (length > 0) out += buffer[--length];
}

}  // namespace

std::string IDType::toString() const {
  std::string text;
  // Longest text: two words of 2 + 16 characters and the space.
  text.reserve(37);
  appendWord(text, first_);
  text += ' ';
  appendWord(text, second_);
  return text;
}

std::ostream& operator<<(std::ostream& os, const IDType& id) { return os << id.toString(); }

}  // namespace foundation::msg_svc::exchange
