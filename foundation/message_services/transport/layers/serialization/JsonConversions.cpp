#include "foundation/message_services/transport/layers/serialization/JsonConversions.hpp"

#include <boost/numeric/conversion/cast.hpp>

#include <cmath>

namespace foundation::msg_svc::transport::layers::serialization {

void throwInvalidConversion(std::string_view heldKind, std::string_view targetKind) {
  std::string text = "invalid conversion: ";
  text.append(heldKind).append(" to ").append(targetKind);
  throw std::runtime_error(text);
}

std::uint32_t toUInt32(double number) {
  // numeric_cast lets NaN through (every range comparison is false) into an undefined cast.
  if (std::isnan(number)) throw boost::numeric::bad_numeric_cast();
  return boost::numeric_cast<std::uint32_t>(number);
}

}  // namespace foundation::msg_svc::transport::layers::serialization
