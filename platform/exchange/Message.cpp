/*
 * Supplies the defaults a message type inherits: it prints its dynamic type name, answers a
 * delivery with no reply and equals any message of its exact type.
 */
#include "platform/exchange/Message.hpp"

#include "platform/exchange/Reply.hpp"

#include <boost/core/demangle.hpp>

#include <ostream>
#include <typeinfo>

namespace foundation::msg_svc::exchange {

Message::~Message() = default;

std::ostream& Message::toString(std::ostream& os, int indent) const {
  if (indent > 0) os << std::string(static_cast<std::size_t>(indent), ' ');
  os << boost::core::demangle(typeid(*this).name());
  if (!logID().empty()) os << " logID=" << logID();
  return os;
}

void Message::addDerivedLogs(std::ostream&) const {}

boost::shared_ptr<const Reply> Message::deliver(const Routing&) const { return {}; }

bool Message::protectedEquals(const Message&) const { return true; }

bool Message::operator==(const Message& other) const {
  // The dynamic types are compared first, so an override of protectedEquals called from here may
  // cast its argument to its own type.
  return typeid(*this) == typeid(other) && protectedEquals(other);
}

std::ostream& operator<<(std::ostream& os, const Message& message) { return message.toString(os, 0); }

}  // namespace foundation::msg_svc::exchange
