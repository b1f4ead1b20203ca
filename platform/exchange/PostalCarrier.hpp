#pragma once
// Base of a postal carrier: the bridge from this exchange to the exchange of another process.
// A carrier is registered under the name of the exchange it reaches
// (`ExchangeApi::addPostalCarrier`), which takes shared ownership, gives it its ID and starts its
// read loop. From then on the exchange hands it every envelope addressed to that exchange name
// (`privateWrite`), and `removePostalCarrier` ends it (`privateTerminate`).
//
// The carrier holds its exchange weakly (the exchange owns the carrier).
//
// Virtual slots, in order: destructor, `privateTerminate`, `privateWrite`, `privateReadLoop`.
// They are called only by the exchange:
// - `privateReadLoop` once, on the thread of `addPostalCarrier`, after registration; it starts
//   receiving and returns at once.
// - `privateWrite` on the thread that submitted the envelope, possibly on several threads at once;
//   envelopes submitted by one thread reach it in that thread's order.
// - `privateTerminate` once, on the thread of `removePostalCarrier`, after every `privateWrite`
//   that had begun has returned and no new one can begin; so no envelope already handed to the
//   carrier is cut off by its termination.
//
// Thread safety: `getName` and `exchange` may be called from any thread; `getID` once
// `addPostalCarrier` has returned.

#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/IDType.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <string>

namespace foundation::msg_svc::exchange {

class DefaultExchange;
class ExchangeApi;

class PostalCarrier {
 public:
  /// `name` is the name of the exchange the carrier reaches; `id` is replaced by the exchange's
  /// own when the carrier is registered (callers pass IDType()).
  PostalCarrier(std::string name, const boost::shared_ptr<ExchangeApi>& exchange, IDType id);
  virtual ~PostalCarrier();
  PostalCarrier(const PostalCarrier&) = delete;
  PostalCarrier& operator=(const PostalCarrier&) = delete;

  const std::string& getName() const { return name_; }
  /// The ID given at registration (before: the constructor's). Written only by
  /// `addPostalCarrier` before it returns; read it after that.
  const IDType& getID() const { return id_; }
  /// The exchange; empty once it is gone.
  boost::shared_ptr<ExchangeApi> exchange() const { return exchange_.lock(); }

 protected:
  /// Ends the connection to the other exchange.
  virtual void privateTerminate() = 0;
  /// Sends one envelope to the other exchange.
  virtual void privateWrite(const Envelope& envelope) = 0;
  /// Starts delivering what arrives from the other exchange into this one; returns at once.
  virtual void privateReadLoop() = 0;

 private:
  friend class DefaultExchange;

  std::string name_;
  boost::weak_ptr<ExchangeApi> exchange_;
  IDType id_;
};

}  // namespace foundation::msg_svc::exchange
