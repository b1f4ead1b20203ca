/*
 * Fulfils a promise with the reply pointer itself; a second call on the same promise throws
 * `std::future_error`.
 */
#include "platform/exchange/Reply.hpp"

namespace foundation::msg_svc::exchange {

void Reply::assignToPromise(std::promise<value_type>& promise, const boost::shared_ptr<const Reply>& reply) {
  promise.set_value(reply);
}

}  // namespace foundation::msg_svc::exchange
