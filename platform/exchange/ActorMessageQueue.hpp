#pragma once
// The queue of one actor of type A, which it owns. It accepts only actor messages of A
// (ActorMessageAPI<A>) and delivers each to the actor's handler for the message's type
// (`dispatch`), one at a time in arrival order, on the thread that runs `deliverMessages`.
// A non-null reply of the handler goes back to the requester on the envelope's stream ID.
//
// `submit` and `submitOwned` throw UnexpectedMessage(typeid(ActorMessageAPI<A>), message) for any
// other message; `submitOwnedRun` hands that exception to the run's refusal handler, for each
// such envelope of the run, and queues the others.
// When the trace logger (TraceableObjectSerializerLogger) is enabled and the message is traced,
// it logs event 8 with the destination address and "ActorMessageQueue".
//
// Thread safety: as DefaultMessageQueue; the actor's handlers run only on the delivering thread.

#include "platform/exchange/ActorMessageAPI.hpp"
#include "platform/exchange/DefaultMessageQueue.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/Routing.hpp"
#include "platform/exchange/TraceableObjectSerializerLogger.hpp"
#include "platform/exchange/UnexpectedMessage.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <sstream>
#include <typeinfo>
#include <utility>

namespace foundation::msg_svc::exchange {

template <class A>
class ActorMessageQueue : public DefaultMessageQueue {
 public:
  ActorMessageQueue(const boost::weak_ptr<DefaultExchange>& exchange, boost::shared_ptr<A> actor)
      : DefaultMessageQueue(exchange), actor_(std::move(actor)) {}

  const boost::shared_ptr<A>& actor() const { return actor_; }

 protected:
  /// Lets only actor messages of A in (for both submits).
  void admit(const Envelope& envelope) override {
    const Message* message = envelope.getMessage().get();
    if (dynamic_cast<const ActorMessageAPI<A>*>(message) == nullptr) {
      throw UnexpectedMessage(typeid(ActorMessageAPI<A>), envelope.getMessage());
    }
    auto& trace = TraceableObjectSerializerLogger::getLogger();
    if (trace.isEnabled() && message->isLogEnabled()) {
      std::ostringstream destination;
      destination << envelope.getRouting().getDestination();
      trace.log(*message, 8, destination.str(), "ActorMessageQueue");
    }
  }

  void deliverEnvelope(const Envelope& envelope) override {
    const Routing routing(envelope.getRouting(), weakExchange());
    // `admit` let only actor messages of A in.
    const auto& message = static_cast<const ActorMessageAPI<A>&>(*envelope.getMessage());
    auto reply = message.dispatch(*actor_, routing);
    if (reply) sendReply(routing, envelope.getStreamID(), reply, {});
  }

 private:
  boost::shared_ptr<A> actor_;
};

}  // namespace foundation::msg_svc::exchange
