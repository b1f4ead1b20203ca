/*
 * Gives a transport type a readable name.
 */
#include "platform/carrier/common/TransportType.hpp"

namespace foundation::vorant::common {

std::string toString(TransportType type) {
  switch (type) {
    case TransportType::Refused: return "Refused";
    case TransportType::Unused: return "Unused";
    case TransportType::AsyncBoost: return "AsyncBoost";
    case TransportType::Layered: return "Layered";
    case TransportType::Vorant: return "Vorant";
  }
  // Reached only by values without an enumerator; an unnamed value 200 would give "Invalid(200)".
  return "Invalid(" + std::to_string(static_cast<unsigned>(type)) + ")";
}

}  // namespace foundation::vorant::common
