#pragma once
// Base of every message that an actor of type A handles. An `ActorMessageQueue<A>` accepts only
// such messages and hands each to `dispatch`, which calls the actor's handler for the message's
// own type (see ActorMessage).
//
// Thread safety: as Message; `dispatch` runs on the thread that delivers the actor's queue.

#include "platform/exchange/Message.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

namespace foundation::msg_svc::exchange {

class Reply;
class Routing;

template <class A>
class ActorMessageAPI : public Message {
 public:
  /// Calls the handler of `actor` for this message; returns its reply (null: none).
  virtual boost::shared_ptr<const Reply> dispatch(A& actor, const Routing& routing) const = 0;

 protected:
  ActorMessageAPI() = default;
  ActorMessageAPI(const ActorMessageAPI&) = default;
  ActorMessageAPI& operator=(const ActorMessageAPI&) = default;
};

}  // namespace foundation::msg_svc::exchange
