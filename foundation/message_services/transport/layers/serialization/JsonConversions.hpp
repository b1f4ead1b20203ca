#pragma once
// Strict conversions from a JSON value to native types, member lookups in an object map, and the
// range-checked conversion of a JSON number to an unsigned 32-bit integer.
//
// A conversion succeeds only when the value holds exactly the target kind: an integer does not
// convert to double, a number does not convert to string. Otherwise it throws std::runtime_error
// with "invalid conversion: " + the held kind's name + " to " + the target's name (the names of
// `foundation::json::traits<T>::name`), for example "invalid conversion: double to string".
//
// Target types: std::string, bool, double, float, std::int64_t, std::uint64_t,
// foundation::json::Null, foundation::json::Object, foundation::json::Array.
//
// Thread safety: no state; safe on distinct values from any thread, and on a shared value as
// long as nobody modifies it.

#include "platform/json/Traits.hpp"
#include "platform/json/Value.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace foundation::msg_svc::transport::layers::serialization {

/// Throws the conversion error for a value of kind `heldKind` asked as `targetKind`.
[[noreturn]] void throwInvalidConversion(std::string_view heldKind, std::string_view targetKind);

/// The content of `value` as a T (no copy).
template <class T>
const T& valueAs(const foundation::json::Value& value) {
  if (const T* held = value.getIf<T>()) return *held;
  throwInvalidConversion(value.kindName(), foundation::json::traits<T>::name);
}

/// The content of `value` as a T, moved out of the value.
template <class T>
T valueAs(foundation::json::Value&& value) {
  if (T* held = value.getIf<T>()) return std::move(*held);
  throwInvalidConversion(value.kindName(), foundation::json::traits<T>::name);
}

/// The member `key` of `object` as a T (no copy); null when the key is missing. A member of
/// another kind throws the conversion error.
template <class T>
const T* findMemberAs(const foundation::json::Object& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &valueAs<T>(it->second);
}

/// The member `key` of `object` as a T; empty when the key is missing. A member of another kind
/// throws the conversion error.
template <class T>
std::optional<T> memberAs(const foundation::json::Object& object, std::string_view key) {
  if (const T* held = findMemberAs<T>(object, key)) return *held;
  return std::nullopt;
}

/// `number` truncated toward zero to an unsigned 32-bit integer, range-checked like
/// boost::numeric_cast: -1 or less throws boost::numeric::negative_overflow ("bad numeric
/// conversion: negative overflow"), 4294967296 or more throws boost::numeric::positive_overflow
/// ("bad numeric conversion: positive overflow"); NaN throws boost::numeric::bad_numeric_cast.
std::uint32_t toUInt32(double number);

}  // namespace foundation::msg_svc::transport::layers::serialization
