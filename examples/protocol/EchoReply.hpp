#pragma once
// EchoReply: the echo service's answer to an EchoRequest, carrying the same text. It is a Reply,
// so `ExchangeApi::send<EchoReply>(request, address)` yields a std::future<std::string>.
//
// Wire form: one TaggedFrame of type 26 with the tag "example:EchoReply" holding the JSON text
// {"echoReply":{"text":...}}.
//
// Thread safety: immutable once built.

#include "examples/protocol/Namespaces.hpp"
#include "platform/exchange/Reply.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <future>
#include <ostream>
#include <string>

namespace example {

class EchoReply : public exchange::Reply {
 public:
  using value_type = std::string;
  static const std::string frameTag;  ///< "example:EchoReply"

  explicit EchoReply(std::string text);
  ~EchoReply() override;

  const std::string& text() const { return text_; }

  /// Sets `promise` to the reply's text; a reply of another class sets std::logic_error
  /// "Reply is not an EchoReply".
  static void assignToPromise(std::promise<value_type>& promise, const boost::shared_ptr<const exchange::Reply>& reply);

  std::ostream& toString(std::ostream& os, int indent) const override;
  std::string toJson() const;
  static boost::shared_ptr<const EchoReply> fromJson(const std::string& text);

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  std::string text_;
};

}  // namespace example
