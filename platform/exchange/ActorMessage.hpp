#pragma once
// An actor message of class M for actors of type A (M derives from ActorMessage<M, A>):
// `dispatch` calls `A::operator()(M const&, Routing const&)`, which returns the reply.
// `deliver` is not used for actor messages and returns null.
//
// The actor's handler is looked up where `dispatch` is instantiated, so A may be incomplete where
// the message class is declared.
//
// Thread safety: as Message; `dispatch` runs on the thread that delivers the actor's queue.

#include "platform/exchange/ActorMessageAPI.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

namespace foundation::msg_svc::exchange {

template <class M, class A>
class ActorMessage : public ActorMessageAPI<A> {
 public:
  boost::shared_ptr<const Reply> deliver(const Routing&) const override { return {}; }

  boost::shared_ptr<const Reply> dispatch(A& actor, const Routing& routing) const override {
    return actor(static_cast<const M&>(*this), routing);
  }

 protected:
  ActorMessage() = default;
  ActorMessage(const ActorMessage&) = default;
  ActorMessage& operator=(const ActorMessage&) = default;
};

}  // namespace foundation::msg_svc::exchange
