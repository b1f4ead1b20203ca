/*
 * Stores the peer's name, a weak reference to the exchange and an initial ID; carrying envelopes
 * is left to derived carriers.
 */
#include "platform/exchange/PostalCarrier.hpp"

#include "platform/exchange/ExchangeApi.hpp"

namespace foundation::msg_svc::exchange {

PostalCarrier::PostalCarrier(std::string name, const boost::shared_ptr<ExchangeApi>& exchange, IDType id)
    : name_(std::move(name)), exchange_(exchange), id_(id) {}

PostalCarrier::~PostalCarrier() = default;

}  // namespace foundation::msg_svc::exchange
