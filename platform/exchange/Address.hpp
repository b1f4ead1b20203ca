#pragma once
// Address of a queue: the name of an exchange and the name of a queue within it.
// Printed as "(exchange, queue)".
//
// Thread safety: a value type; distinct objects are safe, a shared object is safe for reading.

#include <iosfwd>
#include <string>

namespace foundation::msg_svc::exchange {

class Address {
 public:
  Address() = default;
  Address(std::string exchangeName, std::string queueName)
      : exchangeName_(std::move(exchangeName)), queueName_(std::move(queueName)) {}

  const std::string& getExchangeName() const { return exchangeName_; }
  const std::string& getQueueName() const { return queueName_; }

  friend bool operator==(const Address&, const Address&) = default;

 private:
  std::string exchangeName_;
  std::string queueName_;
};

std::ostream& operator<<(std::ostream& os, const Address& address);

}  // namespace foundation::msg_svc::exchange
