#pragma once
// Identifier of the exchange: two signed 64-bit words. It names a request (the routing of a
// request and of its reply carry the same one) and a registered postal carrier (the transport ID
// of a connection). IDType() has both words 0: the null ID, "no connection".
//
// Printed form: both words in lowercase hexadecimal with the prefix "0x", a word equal to 0 as
// "0", separated by one space (words 26 and 0 print "0x1a 0"); negative words as their 64-bit
// two's complement.
//
// Thread safety: a value type; distinct objects are safe, a shared object is safe for reading.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace foundation::msg_svc::exchange {

class IDType {
 public:
  constexpr IDType() = default;
  constexpr IDType(std::int64_t first, std::int64_t second) : first_(first), second_(second) {}

  constexpr std::int64_t first() const { return first_; }
  constexpr std::int64_t second() const { return second_; }
  /// True for IDType(0, 0).
  constexpr bool isNull() const { return first_ == 0 && second_ == 0; }

  friend constexpr bool operator==(const IDType&, const IDType&) = default;
  friend constexpr bool operator<(const IDType& a, const IDType& b) {
    return a.first_ != b.first_ ? a.first_ < b.first_ : a.second_ < b.second_;
  }

  /// The printed form described above.
  std::string toString() const;

 private:
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
};

std::ostream& operator<<(std::ostream& os, const IDType& id);

}  // namespace foundation::msg_svc::exchange

template <>
struct std::hash<foundation::msg_svc::exchange::IDType> {
  std::size_t operator()(const foundation::msg_svc::exchange::IDType& id) const noexcept {
    const auto a = static_cast<std::uint64_t>(id.first());
    const auto b = static_cast<std::uint64_t>(id.second());
    return static_cast<std::size_t>(a * 0x9e3779b97f4a7c15ULL ^ (b + 0x7f4a7c159e3779b9ULL + (a << 6) + (a >> 2)));
  }
};
