#pragma once
// A message with its routing and the stream ID it is to travel on (0: the writing thread's own
// stream; session control traffic uses 2). Copying an envelope shares the message and the
// routing: two reference counts, no string copies. The routing's shared block comes from a
// block the making thread kept from the last routing it released, when it has one: a thread that
// posts one envelope after the other makes their routings without a heap call.
//
// Thread safety: immutable; may be read from any number of threads.

#include "platform/exchange/Message.hpp"
#include "platform/exchange/Routing.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace foundation::msg_svc::exchange {

class Envelope {
 public:
  Envelope(boost::shared_ptr<const Message> message, Routing routing, std::uint32_t streamID = 0);
  /// The same with a routing already shared (not null, else std::invalid_argument "Null routing").
  Envelope(boost::shared_ptr<const Message> message, std::shared_ptr<const Routing> routing,
           std::uint32_t streamID = 0);

  /// The message; may be null (such an envelope is not routed: the exchange drops it).
  const boost::shared_ptr<const Message>& getMessage() const { return message_; }
  const Routing& getRouting() const { return *routing_; }
  std::uint32_t getStreamID() const { return streamID_; }

  /// `indent` spaces, "Envelope streamID=<id> " and the routing, a line end, then the message's
  /// `toString` with `indent` + 2 (or "null message"). Returns `os`.
  std::ostream& toString(std::ostream& os, int indent) const;

 private:
  boost::shared_ptr<const Message> message_;
  std::shared_ptr<const Routing> routing_;
  std::uint32_t streamID_;
};

std::ostream& operator<<(std::ostream& os, const Envelope& envelope);

}  // namespace foundation::msg_svc::exchange
