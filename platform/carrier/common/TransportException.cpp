/*
 * Converts severities and message IDs to and from text, and builds and prints the exception that
 * carries them. Both readers share parseDecimal and answer unusable text with a fallback value
 * instead of throwing.
 */
#include "platform/carrier/common/TransportException.hpp"

#include <charconv>
#include <limits>

namespace foundation::vorant::common {

namespace {

// The position is the enum's numeric value, and both conversions index by it, so the order must
// follow Severity.
constexpr std::string_view severityNames[] = {"Error", "Critical", "Fatal"};

// The digit check refuses signs and blanks up front; from_chars then reports a number too large
// for the type.
template <class Number>
bool parseDecimal(std::string_view text, Number& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string toString(Severity severity) {
  const auto value = static_cast<unsigned>(severity);
  if (value < std::size(severityNames)) return std::string(severityNames[value]);
  return std::to_string(value);
}

// Names match case-sensitively, so "fatal" yields Error. "7" is kept as an unnamed severity, which
// toString writes as "7" again, while "256" falls back to Error.
Severity toSeverity(std::string_view text) {
  for (std::size_t i = 0; i < std::size(severityNames); ++i) {
    if (text == severityNames[i]) return static_cast<Severity>(i);
  }
  unsigned value = 0;
  if (parseDecimal(text, value) && value <= std::numeric_limits<std::uint8_t>::max()) {
    return static_cast<Severity>(value);
  }
  return Severity::Error;
}

std::string toString(unsigned long long messageID) { return std::to_string(messageID); }

unsigned long long toMessageID(std::string_view text) {
  unsigned long long value = 0;
  return parseDecimal(text, value) ? value : 0;
}

TransportException::TransportException(const std::string& message, Severity severity,
                                       const std::string& errorID, std::uint64_t messageID)
    : std::runtime_error(message), severity_(severity), errorID_(errorID), messageID_(messageID) {}

std::ostream& operator<<(std::ostream& os, Severity severity) { return os << toString(severity); }

std::ostream& operator<<(std::ostream& os, const TransportException& e) {
  return os << "TransportException(errorID = " << e.errorID() << ", severity = " << e.severity()
            << ", messageID = " << e.messageID() << "): " << e.what();
}

}  // namespace foundation::vorant::common
