#include "platform/exchange/Envelope.hpp"

#include <ostream>
#include <stdexcept>

namespace foundation::msg_svc::exchange {

Envelope::Envelope(boost::shared_ptr<const Message> message, Routing routing, std::uint32_t streamID)
    : message_(std::move(message)),
      routing_(std::make_shared<const Routing>(std::move(routing))),
      streamID_(streamID) {}

Envelope::Envelope(boost::shared_ptr<const Message> message, std::shared_ptr<const Routing> routing,
                   std::uint32_t streamID)
    : message_(std::move(message)), routing_(std::move(routing)), streamID_(streamID) {
  if (!routing_) throw std::invalid_argument("Null routing");
}

std::ostream& Envelope::toString(std::ostream& os, int indent) const {
  if (indent > 0) os << std::string(static_cast<std::size_t>(indent), ' ');
  os << "Envelope streamID=" << streamID_ << ' ' << *routing_ << '\n';
  if (message_) return message_->toString(os, indent + 2);
  if (indent + 2 > 0) os << std::string(static_cast<std::size_t>(indent + 2), ' ');
  return os << "null message";
}

std::ostream& operator<<(std::ostream& os, const Envelope& envelope) { return envelope.toString(os, 0); }

}  // namespace foundation::msg_svc::exchange
