#pragma once
// TransportException: the one form in which the carrier and the layers above report a transport
// failure, locally and to the partner. It carries a message text (what()), a severity, an error ID
// ("ClassName::ErrorName") and the ID of the message it refers to (0: none).
//
// The text forms of a severity and of a message ID (`toString`, `toSeverity`, `toMessageID`) are
// the wire forms used when an exception crosses a connection; each pair round-trips.
//
// Thread safety: an exception object is a value; distinct objects are safe, a shared object is
// safe for concurrent reads. The free functions may be called from any thread.

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation::vorant::common {

/// How bad a transport failure is. The numeric value is what crosses the wire in text form.
enum class Severity : std::uint8_t {
  Error = 0,     ///< an operation failed; the connection may go on
  Critical = 1,  ///< the connection is unlikely to be usable
  Fatal = 2,     ///< the configuration or the connection is broken
};

/// "Error", "Critical", "Fatal"; any other value as its decimal number.
std::string toString(Severity severity);

/// Inverse of toString(Severity): a name ("Error", "Critical", "Fatal") or a decimal number from
/// 0 to 255. Any other text (empty, unknown name, out of range) yields Severity::Error.
Severity toSeverity(std::string_view text);

/// The decimal text of a message ID.
std::string toString(unsigned long long messageID);

/// Inverse of toString(unsigned long long): decimal digits only, value within 64 bits. Any other
/// text (empty, sign, spaces, letters, overflow) yields 0, the "no message" ID.
unsigned long long toMessageID(std::string_view text);

class TransportException : public std::runtime_error {
 public:
  TransportException(const std::string& message, Severity severity, const std::string& errorID,
                     std::uint64_t messageID);

  Severity severity() const noexcept { return severity_; }
  const std::string& errorID() const noexcept { return errorID_; }
  std::uint64_t messageID() const noexcept { return messageID_; }

  /// Replaces the message ID; used when a layer learns which message a failure belongs to.
  void setMessageID(std::uint64_t messageID) noexcept { messageID_ = messageID; }

 private:
  Severity severity_;
  std::string errorID_;
  std::uint64_t messageID_;
};

/// Writes the severity's text form.
std::ostream& operator<<(std::ostream& os, Severity severity);

/// Writes "TransportException(errorID = <id>, severity = <text>, messageID = <n>): <message>".
std::ostream& operator<<(std::ostream& os, const TransportException& e);

}  // namespace foundation::vorant::common
