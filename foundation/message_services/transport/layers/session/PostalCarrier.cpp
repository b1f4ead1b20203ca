#include "foundation/message_services/transport/layers/session/PostalCarrier.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/smart_ptr/weak_ptr.hpp>

#include <exception>
#include <sstream>

namespace foundation::msg_svc::transport::layers::session {

namespace {

constexpr const char* carrierChannel = "foundation::msg_svc::transport::layers::session::PostalCarrier";

}  // namespace

PostalCarrier::PostalCarrier(const std::string& name, const boost::shared_ptr<exchange::ExchangeApi>& exchange,
                             const std::shared_ptr<serialization::SerializationStream>& transport,
                             const std::shared_ptr<Session>& session)
    : exchange::PostalCarrier(name, exchange, exchange::IDType()),
      transport_(transport),
      session_(session),
      type_(session->type()),
      logger_(std::make_shared<const foundation::log::Logger>(carrierChannel)) {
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
  transport_->readAllEnvelopes([weakExchange, logger = logger_, type = type_, weakSession = session_](
                                   serialization::SerializationStream::EnvelopePtr&& envelope, bool canceled) {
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
    logger->log(foundation::log::level::trace, "PostalCarrier::privateReadLoop(", type, ") deliver: ",
                static_cast<const void*>(envelope.get()));
    try {
      exchangeApi->submit(*envelope);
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
  transport_->terminate().get();
}

}  // namespace foundation::msg_svc::transport::layers::session
