#pragma once
// A reply that holds one flag: the answer of a handler that succeeds or fails
// (`send<BooleanReply>` yields a `std::future<bool>`).
//
// Thread safety: as Message.

#include "platform/exchange/Reply.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <future>

namespace foundation::msg_svc::exchange {

class BooleanReply : public Reply {
 public:
  using value_type = bool;

  explicit BooleanReply(bool value) : value_(value) {}

  bool value() const { return value_; }

  /// Sets `promise` to the flag of `reply`. A reply that is not a BooleanReply (or none) sets
  /// `std::logic_error` "Reply is not a BooleanReply" instead.
  static void assignToPromise(std::promise<bool>& promise, const boost::shared_ptr<const Reply>& reply);

  /// The base text followed by " true" or " false".
  std::ostream& toString(std::ostream& os, int indent) const override;

 protected:
  bool protectedEquals(const Message& other) const override;

 private:
  bool value_;
};

}  // namespace foundation::msg_svc::exchange
