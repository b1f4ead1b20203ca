#include "foundation/message_services/transport/layers/session/PostalCarrier.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/BoundedWait.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/smart_ptr/weak_ptr.hpp>

#include <cstddef>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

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

namespace {

// The read side of a carrier: the envelopes of one run of the stream (the envelopes one read
// brought, see SerializationStream::readAllOwnedEnvelopes), handed to the exchange together at
// the run's end, and the exchange, taken once per run. Touched only by the stream's read
// handlers, which run one at a time.
class RunDelivery {
 public:
  // Envelopes gathered before they are handed on while the run goes on: a long run does not hold
  // its first envelopes back for the whole of its decoding.
  static constexpr std::size_t maxRunLength = 64;

  RunDelivery(boost::weak_ptr<exchange::ExchangeApi> exchange, std::shared_ptr<const foundation::log::Logger> logger,
              SessionType type, std::string ownMonitorQueue, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : weakExchange_(std::move(exchange)),
        logger_(std::move(logger)),
        type_(type),
        ownMonitorQueue_(std::move(ownMonitorQueue)),
        dropped_(std::move(dropped)),
        refused_([logger = logger_, type](const exchange::Envelope&, const std::exception& e) {
          // A destination queue that refuses the message (the partner addressed a message to a
          // queue that cannot take it): the envelope is dropped; the connection goes on.
          logger->log(foundation::log::level::error, "PostalCarrier::privateReadLoop(", type,
                      ") envelope refused by the exchange: ", e.what());
        }) {
    run_.reserve(maxRunLength);
  }

  // Takes the envelope over into the run, or drops it.
  void take(exchange::Envelope& envelope) {
    if (!exchangeTaken_) {
      exchange_ = weakExchange_.lock();
      exchangeTaken_ = true;
    }
    if (!exchange_) return;
    if (!PostalCarrier::acceptsFromPartner(envelope.getRouting(), exchange_->getName(), ownMonitorQueue_)) {
      // The partner may reach the local exchange's queues and its own monitor, nothing else: no
      // relay to a third exchange, no other connection's monitor.
      dropped_->fetch_add(1, std::memory_order_relaxed);
      const exchange::Address& destination = envelope.getRouting().getDestination();
      logger_->log(foundation::log::level::error, "PostalCarrier::privateReadLoop(", type_,
                   ") envelope from the partner dropped: destination ", destination.getExchangeName(), " ",
                   destination.getQueueName(), " is not open to it");
      return;
    }
    if (logger_->isEnabled(foundation::log::level::trace)) {
      logger_->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type_, ") deliver: ",
                   static_cast<const void*>(&envelope));
    }
    run_.push_back(std::move(envelope));
    if (run_.size() >= maxRunLength) privateSubmit();
  }

  // The run ended: what it gathered goes to the exchange, which is let go until the next run.
  void endRun() {
    privateSubmit();
    exchange_.reset();
    exchangeTaken_ = false;
  }

 private:
  void privateSubmit() {
    if (run_.empty()) return;
    try {
      exchange_->submitOwnedRun(run_, refused_);
    } catch (const std::exception& e) {
      logger_->log(foundation::log::level::error, "PostalCarrier::privateReadLoop(", type_,
                   ") envelopes refused by the exchange: ", e.what());
    }
    run_.clear();
  }

  const boost::weak_ptr<exchange::ExchangeApi> weakExchange_;
  const std::shared_ptr<const foundation::log::Logger> logger_;
  const SessionType type_;
  const std::string ownMonitorQueue_;
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  const exchange::RunRefusalHandler refused_;
  boost::shared_ptr<exchange::ExchangeApi> exchange_;  // during a run
  bool exchangeTaken_ = false;
  std::vector<exchange::Envelope> run_;
};

}  // namespace

void PostalCarrier::privateReadLoop() {
  // The envelopes of a run are handed over to the exchange whole and together (`submitOwnedRun`):
  // a queue takes their messages and routings without a reference count changing hands on this
  // thread, and a run for one queue with one lock.
  const auto delivery = std::make_shared<RunDelivery>(exchange(), logger_, type_, ownMonitorQueue_, dropped_);
  transport_->readAllOwnedEnvelopes(
      [delivery, logger = logger_, type = type_, weakSession = session_](exchange::Envelope* envelope,
                                                                         bool canceled) {
        if (canceled) {
          logger->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type, ") canceled");
          if (const auto session = weakSession.lock()) {
            logger->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type, ") cancel session");
            session->cancel();
          }
          return;
        }
        if (envelope) delivery->take(*envelope);
      },
      [delivery] { delivery->endRun(); });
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
