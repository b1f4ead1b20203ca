#pragma once
// The JSON value: exactly one of undefined, null, bool, double, signed 64-bit integer, unsigned
// 64-bit integer, float, string, object or array. Objects are ordered maps, so their members are
// always visited (and written) in ascending byte order of their keys.
//
// A default-constructed value is undefined. Values own their content; copying copies it deeply,
// moving is cheap.
//
// Thread safety: a value has no shared state. Distinct objects: safe. Shared objects: safe for
// concurrent readers, unsafe when one thread modifies.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace foundation::json {

/// The kind of a value that holds nothing yet.
struct Undefined {
  friend bool operator==(Undefined, Undefined) noexcept { return true; }
};

/// The JSON null.
struct Null {
  friend bool operator==(Null, Null) noexcept { return true; }
};

class Value;

using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

/// The kinds, in the order of the alternatives of `Value::Variant`.
enum class Kind : unsigned char {
  undefined = 0,
  null = 1,
  boolean = 2,
  real = 3,      // double
  int64 = 4,     // std::int64_t
  uint64 = 5,    // std::uint64_t
  real32 = 6,    // float
  string = 7,
  object = 8,
  array = 9,
};

class Value {
 public:
  using Variant =
      std::variant<Undefined, Null, bool, double, std::int64_t, std::uint64_t, float, std::string, Object, Array>;

  Value() noexcept = default;
  Value(Undefined) noexcept {}
  Value(Null) noexcept : v_(Null{}) {}
  Value(bool b) noexcept : v_(b) {}
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(f) {}
  /// Signed integers of any width become the signed 64-bit kind, unsigned ones the unsigned kind.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      v_.emplace<std::int64_t>(static_cast<std::int64_t>(i));
    } else {
      v_.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
    }
  }
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

  /// The name of the held kind, as `traits<T>::name` gives it ("string", "double", ...).
  std::string_view kindName() const noexcept;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }

  /// The held content when the value holds exactly a T, else null.
  template <class T>
  const T* getIf() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* getIf() noexcept {
    return std::get_if<T>(&v_);
  }

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

}  // namespace foundation::json
