#pragma once
// The routing of an envelope: request ID, destination and source addresses, and whether the
// sender waits for a reply.
//
// A routing may be bound to an exchange (the third constructor). A queue binds the routing of
// every envelope it delivers to its own exchange, so that a handler can tell where the envelope
// was posted (`isLocal`) and `MessageQueue::sendReply` knows which exchange carries the reply.
// The binding is weak: it never keeps an exchange alive.
//
// Thread safety: a value type; distinct objects are safe, a shared object is safe for reading.

#include "platform/exchange/Address.hpp"
#include "platform/exchange/IDType.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <iosfwd>

namespace foundation::msg_svc::exchange {

class ExchangeApi;

class Routing {
 public:
  /// Empty addresses, null ID, no reply requested, unbound.
  Routing() = default;
  /// A routing without request: null ID, no reply requested, unbound.
  Routing(Address destination, Address source);
  /// A routing as it stands, for example rebuilt from the wire; unbound.
  Routing(Address destination, Address source, IDType id, bool requestReply);
  /// A copy of `routing` (its binding too) with the request ID `id`.
  Routing(const Routing& routing, const IDType& id);
  /// A copy of `routing` bound to `exchange`.
  Routing(const Routing& routing, const boost::weak_ptr<ExchangeApi>& exchange);

  const IDType& getID() const { return id_; }
  const Address& getDestination() const { return destination_; }
  const Address& getSource() const { return source_; }
  bool getRequestReply() const { return requestReply_; }

  /// The exchange this routing is bound to; empty when unbound or when that exchange is gone.
  boost::weak_ptr<ExchangeApi> getExchange() const { return exchange_; }
  /// True for a routing made by the binding constructor.
  bool isBound() const { return bound_; }
  /// The bound exchange (empty when gone), or for an unbound routing the process's exchange.
  boost::shared_ptr<ExchangeApi> exchange() const;

  /// True when the envelope was posted in this process, false when it arrived over a transport:
  /// the source exchange is the bound exchange (unbound: the process's exchange,
  /// `ExchangeApi::instance()`). False when the bound exchange is gone.
  bool isLocal() const;

  /// Equal addresses, ID and request flag; the binding is not compared.
  friend bool operator==(const Routing& a, const Routing& b) {
    return a.id_ == b.id_ && a.requestReply_ == b.requestReply_ && a.destination_ == b.destination_ &&
           a.source_ == b.source_;
  }

 private:
  IDType id_;
  Address destination_;
  Address source_;
  bool requestReply_ = false;
  bool bound_ = false;
  boost::weak_ptr<ExchangeApi> exchange_;
};

/// "(srcExchange, srcQueue) -> (dstExchange, dstQueue) id <id>" and " requestReply" when set.
std::ostream& operator<<(std::ostream& os, const Routing& routing);

}  // namespace foundation::msg_svc::exchange
