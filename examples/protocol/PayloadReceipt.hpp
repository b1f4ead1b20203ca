#pragma once
// PayloadReceipt: the acknowledgement of a Payload that was sent as a request; it tells how many
// bytes arrived. `ExchangeApi::send<PayloadReceipt>(payload, address)` yields a
// std::future<std::uint64_t> holding that count.
//
// Wire form: one TaggedFrame of type 26 with the tag "example:PayloadReceipt" holding the JSON
// text {"receipt":{"bytes":<number>}}.
//
// Thread safety: immutable once built.

#include "examples/protocol/Namespaces.hpp"
#include "platform/exchange/Reply.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <future>
#include <ostream>
#include <string>

namespace example {

class PayloadReceipt : public exchange::Reply {
 public:
  using value_type = std::uint64_t;
  static const std::string frameTag;  ///< "example:PayloadReceipt"

  explicit PayloadReceipt(std::uint64_t bytes);
  ~PayloadReceipt() override;

  std::uint64_t bytes() const { return bytes_; }

  /// Sets `promise` to the byte count; a reply of another class sets std::logic_error
  /// "Reply is not a PayloadReceipt".
  static void assignToPromise(std::promise<value_type>& promise, const boost::shared_ptr<const exchange::Reply>& reply);

  std::ostream& toString(std::ostream& os, int indent) const override;
  std::string toJson() const;
  static boost::shared_ptr<const PayloadReceipt> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::uint64_t bytes_;
};

}  // namespace example
