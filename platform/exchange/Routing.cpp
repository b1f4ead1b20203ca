/*
 * Builds routings and resolves the exchange each belongs to. `isLocal` goes through `exchange()`,
 * which turns the weak binding into a shared pointer or, for an unbound routing, takes the
 * process's exchange.
 */
#include "platform/exchange/Routing.hpp"

#include "platform/exchange/ExchangeApi.hpp"

#include <ostream>

namespace foundation::msg_svc::exchange {

Routing::Routing(Address destination, Address source)
    : destination_(std::move(destination)), source_(std::move(source)) {}

Routing::Routing(Address destination, Address source, IDType id, bool requestReply)
    : id_(id), destination_(std::move(destination)), source_(std::move(source)), requestReply_(requestReply) {}

Routing::Routing(const Routing& routing, const IDType& id) : Routing(routing) { id_ = id; }

Routing::Routing(const Routing& routing, const boost::weak_ptr<ExchangeApi>& exchange)
    : id_(routing.id_),
      destination_(routing.destination_),
      source_(routing.source_),
      requestReply_(routing.requestReply_),
      bound_(true),
      exchange_(exchange) {}

// An expired binding gives null and does not fall back to the process's exchange; `bound_` is what
// tells it from a routing that was never bound.
boost::shared_ptr<ExchangeApi> Routing::exchange() const { return bound_ ? exchange_.lock() : ExchangeApi::instance(); }

bool Routing::isLocal() const {
  // Held for both tests, so the exchange cannot vanish between the null check and `getName`.
  const auto exchange = this->exchange();
  return exchange && source_.getExchangeName() == exchange->getName();
}

std::ostream& operator<<(std::ostream& os, const Routing& routing) {
  os << routing.getSource() << " -> " << routing.getDestination() << " id " << routing.getID();
  if (routing.getRequestReply()) os << " requestReply";
  return os;
}

}  // namespace foundation::msg_svc::exchange
