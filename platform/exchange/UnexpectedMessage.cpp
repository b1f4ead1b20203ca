/*
 * Builds the exception text from the two types and keeps the message for whoever catches it.
 */
#include "platform/exchange/UnexpectedMessage.hpp"

#include <boost/core/demangle.hpp>

namespace foundation::msg_svc::exchange {

namespace {

std::string describe(const std::type_info& expected, const Message* message) {
  std::string text = "Unexpected message ";
  // `typeid` of the dereferenced object gives its dynamic class; on a null pointer it would throw
  // `std::bad_typeid`, hence the test.
  text += message ? boost::core::demangle(typeid(*message).name()) : std::string("null");
  text += ", expected ";
  text += boost::core::demangle(expected.name());
  return text;
}

}  // namespace

// The base is initialised first, so `describe` reads the message before it is moved.
UnexpectedMessage::UnexpectedMessage(const std::type_info& expected, boost::shared_ptr<const Message> message)
    : std::invalid_argument(describe(expected, message.get())), expected_(&expected), message_(std::move(message)) {}

}  // namespace foundation::msg_svc::exchange
