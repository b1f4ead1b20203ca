/*
 * Supplies the default ways a queue accepts envelopes and the route by which an answer returns to
 * its requester. The run form falls back to the owned form, which falls back to `submit`, so
 * overriding one step changes the steps above it. `sendReply` uses no queue state: the routing
 * alone gives the exchange and the requester.
 */
#include "platform/exchange/MessageQueue.hpp"

#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/Logger.hpp"

#include <stdexcept>
#include <utility>

namespace foundation::msg_svc::exchange {

namespace {

const foundation::log::Logger& queueLogger() {
  // Never destroyed: a thread that outlives main may still log while the process exits.
  static const auto* const logger = new foundation::log::Logger("foundation::msg_svc::exchange::MessageQueue");
  return *logger;
}

}  // namespace

MessageQueue::~MessageQueue() = default;

void MessageQueue::submitOwned(Envelope&& envelope) { submit(envelope); }

void MessageQueue::submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused) {
  submitEachOwned(envelopes, refused, [this](Envelope&& envelope) { submitOwned(std::move(envelope)); });
}

void MessageQueue::sendReply(const Routing& routing, std::uint32_t streamID,
                             const boost::shared_ptr<const Reply>& reply, const std::string& failure) {
  namespace level = foundation::log::level;
  if (!routing.getRequestReply()) {
    if (reply || !failure.empty()) {
      queueLogger().log(level::trace, "MessageQueue::sendReply: no reply requested, answer not sent: ", routing);
    }
    return;
  }
  if (!reply && failure.empty()) return;
  // The shared pointer keeps the exchange alive through the rest of the call.
  const auto exchange = routing.exchange();
  if (!exchange) {
    queueLogger().log(level::error, "MessageQueue::sendReply: the exchange is gone, answer not sent: ", routing);
    return;
  }
  const Address& requester = routing.getSource();
  // A failure wins over a reply: when both are given, the reply is dropped.
  if (!failure.empty()) {
    if (requester.getExchangeName() == exchange->getName()) {
      exchange->failPendingReply(routing.getID(), std::make_exception_ptr(std::runtime_error(failure)));
    } else {
      queueLogger().log(level::error, "MessageQueue::sendReply: request failed, requester not told: ", routing,
                        ": ", failure);
    }
    return;
  }
  // Source and destination swap while the ID stays: a request A -> B with ID 7 is answered B -> A
  // with ID 7. The flag is false, so the answer asks for no reply itself.
  exchange->submit(Envelope(reply, Routing(requester, routing.getDestination(), routing.getID(), false), streamID));
}

}  // namespace foundation::msg_svc::exchange
