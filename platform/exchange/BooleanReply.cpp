/*
 * Carries a flag reply into a promise, and prints and compares such replies by their flag.
 */
#include "platform/exchange/BooleanReply.hpp"

#include <ostream>
#include <stdexcept>

namespace foundation::msg_svc::exchange {

void BooleanReply::assignToPromise(std::promise<bool>& promise, const boost::shared_ptr<const Reply>& reply) {
  // The cast also gives null for a null reply, so that case takes the exception branch too.
  if (const auto* flag = dynamic_cast<const BooleanReply*>(reply.get())) {
    promise.set_value(flag->value_);
  } else {
    promise.set_exception(std::make_exception_ptr(std::logic_error("Reply is not a BooleanReply")));
  }
}

std::ostream& BooleanReply::toString(std::ostream& os, int indent) const {
  return Reply::toString(os, indent) << (value_ ? " true" : " false");
}

bool BooleanReply::protectedEquals(const Message& other) const {
  // The cast is unchecked: callers must pass a BooleanReply.
  return value_ == static_cast<const BooleanReply&>(other).value_;
}

}  // namespace foundation::msg_svc::exchange
