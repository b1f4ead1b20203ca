#pragma once
// Base of every reply. A reply is a message: it travels back to the requester in an envelope
// whose routing carries the request's ID, through a postal carrier when the requester is in
// another process.
//
// `ExchangeApi::send<R>` returns a `std::future<R::value_type>`; the exchange fills it with
// `R::assignToPromise(promise, reply)` when the reply arrives. For the base, the value is the
// reply itself.
//
// Thread safety: as Message.

#include "platform/exchange/Message.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <future>

namespace foundation::msg_svc::exchange {

class Reply : public Message {
 public:
  using value_type = boost::shared_ptr<const Reply>;

  /// Sets `promise` to `reply`.
  static void assignToPromise(std::promise<value_type>& promise, const boost::shared_ptr<const Reply>& reply);

 protected:
  Reply() = default;
  Reply(const Reply&) = default;
  Reply& operator=(const Reply&) = default;
};

}  // namespace foundation::msg_svc::exchange
