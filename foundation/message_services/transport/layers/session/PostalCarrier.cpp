#include "foundation/message_services/transport/layers/session/PostalCarrier.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/BoundedWait.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/smart_ptr/weak_ptr.hpp>

#include <exception>
#include <sstream>
#include <utility>

namespace foundation::msg_svc::transport::layers::session {

namespace {

constexpr const char* carrierChannel = "foundation::msg_svc::transport::layers::session::PostalCarrier";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool PostalCarrier::acceptsFromPartner(const exchange::Routing& routing, const std::string& localExchangeName,
                                       const std::string& ownMonitorQueue) {
  const exchange::Address& destination = routing.getDestination();
  if (destination.getExchangeName() != localExchangeName) return false;
  const std::string& queue = destination.getQueueName();
  return !startsWith(queue, TransportMonitor::queueNamePrefix) || queue == ownMonitorQueue;
}

PostalCarrier::PostalCarrier(const std::string& name, const boost::shared_ptr<exchange::ExchangeApi>& exchange,
                             const std::shared_ptr<serialization::SerializationStream>& transport,
                             const std::shared_ptr<Session>& session)
    : exchange::PostalCarrier(name, exchange, exchange::IDType()),
      transport_(transport),
      session_(session),
      type_(session->type()),
      logger_(std::make_shared<const foundation::log::Logger>(carrierChannel)),
      ownMonitorQueue_(TransportMonitor::queueNamePrefix + name),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  FOUNDATION_ASSERT(transport->type() == session->type());
}

PostalCarrier::~PostalCarrier() = default;

void PostalCarrier::privateWrite(const exchange::Envelope& envelope) {
  if (logger_->isEnabled(foundation::log::level::trace)) {
    std::ostringstream text;
    envelope.toString(text, 0);
    logger_->log(foundation::log::level::trace, "PostalCarrier::privateWrite(", type_, ") to transport: ", text.str());
  }
  transport_->writeEnvelope(envelope);
}

void PostalCarrier::privateReadLoop() {
  boost::weak_ptr<exchange::ExchangeApi> weakExchange = exchange();
  // Each envelope is handed over to the exchange whole (`submitOwned`): a queue takes its message
  // and routing without a reference count changing hands on this thread.
  transport_->readAllOwnedEnvelopes([weakExchange, logger = logger_, type = type_, weakSession = session_,
                                     ownMonitorQueue = ownMonitorQueue_,
                                     dropped = dropped_](exchange::Envelope* envelope, bool canceled) {
    const auto exchangeApi = weakExchange.lock();
    if (canceled) {
      logger->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type, ") canceled");
      if (const auto session = weakSession.lock()) {
        logger->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type, ") cancel session");
        session->cancel();
      }
      return;
    }
    if (!exchangeApi || !envelope) return;
    if (!acceptsFromPartner(envelope->getRouting(), exchangeApi->getName(), ownMonitorQueue)) {
      // The partner may reach the local exchange's queues and its own monitor, nothing else: no
      // relay to a third exchange, no other connection's monitor.
      dropped->fetch_add(1, std::memory_order_relaxed);
      const exchange::Address& destination = envelope->getRouting().getDestination();
      logger->log(foundation::log::level::error, "PostalCarrier::privateReadLoop(", type,
                  ") envelope from the partner dropped: destination ", destination.getExchangeName(), " ",
                  destination.getQueueName(), " is not open to it");
      return;
    }
    logger->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type, ") deliver: ",
                static_cast<const void*>(envelope));
    try {
      exchangeApi->submitOwned(std::move(*envelope));
    } catch (const std::exception& e) {
      // A destination queue that refuses the message (the partner addressed a message to a queue
      // that cannot take it): the envelope is dropped; the connection goes on.
      logger->log(foundation::log::level::error, "PostalCarrier::privateReadLoop(", type,
                  ") envelope refused by the exchange: ", e.what());
    }
  });
}

void PostalCarrier::privateTerminate() {
  if (const auto session = session_.lock()) {
    logger_->log(foundation::log::level::trace, "PostalCarrier::privateTerminate(", type_, ") terminate session");
    session->terminate(false);
    return;
  }
  logger_->log(foundation::log::level::trace, "PostalCarrier::privateTerminate(", type_, ") terminate transport");
  try {
    if (!waitBounded(transport_->terminate(), TransportMonitor::streamTerminationTimeout)) {
      logger_->log(foundation::log::level::error, "PostalCarrier::privateTerminate(", type_,
                   ") the stream did not end in time; going on without waiting for it");
    }
  } catch (const std::exception& e) {
    logger_->log(foundation::log::level::error, "PostalCarrier::privateTerminate(", type_,
                 ") stream termination failed: ", e.what());
  }
}

}  // namespace foundation::msg_svc::transport::layers::session
