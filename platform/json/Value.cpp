/*
 * Finds a value's kind name by visiting its variant and reading the alternative's traits.
 */
#include "platform/json/Value.hpp"

#include "platform/json/Traits.hpp"

namespace foundation::json {

std::string_view Value::kindName() const noexcept {
  return std::visit([](const auto& held) { return traits<std::decay_t<decltype(held)>>::name; }, v_);
}

}  // namespace foundation::json
