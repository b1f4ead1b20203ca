/*
 * Writes an address as text, names unescaped; a default-constructed one gives "(, )".
 */
#include "platform/exchange/Address.hpp"

#include <ostream>

namespace foundation::msg_svc::exchange {

std::ostream& operator<<(std::ostream& os, const Address& address) {
  return os << '(' << address.getExchangeName() << ", " << address.getQueueName() << ')';
}

}  // namespace foundation::msg_svc::exchange
