#pragma once
// Thrown by a queue's `submit` for a message it cannot handle, for example a message that is no
// actor message of the queue's actor. Names the expected and the actual type.
// Text: "Unexpected message <actual type>, expected <expected type>" (names demangled; the
// actual type of a null message is "null").
//
// Thread safety: an immutable value once built; it shares the message it names.

#include "platform/exchange/Message.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace foundation::msg_svc::exchange {

class UnexpectedMessage : public std::invalid_argument {
 public:
  UnexpectedMessage(const std::type_info& expected, boost::shared_ptr<const Message> message);

  const std::type_info& expected() const { return *expected_; }
  const boost::shared_ptr<const Message>& message() const { return message_; }

 private:
  const std::type_info* expected_;
  boost::shared_ptr<const Message> message_;
};

}  // namespace foundation::msg_svc::exchange
