/*
 * Gives each value kind a compile-time name that generic code reads as `traits<T>::name`. The
 * lookup goes by the exact type, with no conversion between kinds.
 */
#pragma once
// Type names of the value kinds, used in conversion errors
// ("invalid conversion: double to string").
//
// Thread safety: constants only.

#include "platform/json/Value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace foundation::json {

// Declared but not defined, so asking for the name of a type without a specialization stops the
// compile.
template <class T>
struct traits;

template <>
struct traits<Undefined> {
  static constexpr std::string_view name = "undefined";
};
template <>
struct traits<Null> {
  static constexpr std::string_view name = "null";
};
template <>
struct traits<bool> {
  static constexpr std::string_view name = "bool";
};
template <>
struct traits<double> {
  static constexpr std::string_view name = "double";
};
// Matches exactly the type behind `std::int64_t`; where that is `long`, this specialization does
// not cover `long long`.
template <>
struct traits<std::int64_t> {
  static constexpr std::string_view name = "int64";
};
template <>
struct traits<std::uint64_t> {
  static constexpr std::string_view name = "uint64";
};
template <>
struct traits<float> {
  static constexpr std::string_view name = "float";
};
template <>
struct traits<std::string> {
  static constexpr std::string_view name = "string";
};
template <>
struct traits<Object> {
  static constexpr std::string_view name = "object";
};
template <>
struct traits<Array> {
  static constexpr std::string_view name = "array";
};

}  // namespace foundation::json
