#pragma once
// PostalCarrier: the bridge between the local exchange and one connection. The exchange hands it
// every envelope addressed to the partner's exchange name (`privateWrite`, which writes it to the
// connection's SerializationStream); its read loop hands every envelope that arrives from the
// partner to the local exchange. When the reading stops (the connection broke or was terminated)
// it cancels its session; terminating the carrier terminates the session or, once the session is
// gone, the stream.
//
// Ownership: created by the TransportMonitor after the hello handshake and owned by the exchange
// from `ExchangeApi::addPostalCarrier` on (held by boost::shared_ptr). It keeps the stream alive
// and holds the session and the exchange only weakly, so that the exchange, the session and the
// carrier may go in any order while a read is in flight. The read handler holds neither the
// carrier nor any strong reference between runs: it takes the exchange at the first envelope of
// a run (the envelopes one read brought) and lets it go at the run's end.
//
// Delivery: the envelopes of a run are gathered and handed to the exchange together
// (`ExchangeApi::submitOwnedRun`) at the end of the run, or as soon as 64 of them
// have gathered; nothing waits for a later read. Each envelope is checked as it arrives; a
// queue's refusal of one of them is recorded and costs that envelope only.
//
// Thread safety: the three operations are called by the exchange only: `privateReadLoop` once on
// the registering thread (the monitor thread), `privateWrite` on whatever thread submits an
// envelope (several at once; the stream serialises the writes), `privateTerminate` once on the
// thread of `removePostalCarrier` (the monitor thread at the end of its service loop). The read
// handler runs on the carrier pool's threads (or, when the stream is terminated, on the thread
// that waits for that). The carrier itself takes no lock.
//
// Partner input: the partner may address the queues of the local exchange and its own monitor
// queue (`TransportMonitor::queueNamePrefix` + the carrier's name), nothing else. An envelope from
// the partner addressed to another exchange (a relay through this process) or to another
// connection's monitor queue is dropped with an error record and counted (`droppedEnvelopes`).

#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/PostalCarrier.hpp"
#include "platform/log/Logger.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace foundation::msg_svc::exchange {
class ExchangeApi;
}  // namespace foundation::msg_svc::exchange

namespace foundation::msg_svc::transport::layers::serialization {
class SerializationStream;
}  // namespace foundation::msg_svc::transport::layers::serialization

namespace foundation::msg_svc::transport::layers::session {

class Session;

class PostalCarrier : public exchange::PostalCarrier {
 public:
  /// `name` is the partner's exchange name as the monitor knows it (its partner name). Fatal
  /// assertion "transport->type() == session->type()".
  PostalCarrier(const std::string& name, const boost::shared_ptr<exchange::ExchangeApi>& exchange,
                const std::shared_ptr<serialization::SerializationStream>& transport,
                const std::shared_ptr<Session>& session);
  ~PostalCarrier() override;

  /// Whether an envelope from the partner may enter the local exchange: its destination is the
  /// local exchange, and a monitor queue there only when it is `ownMonitorQueue`.
  static bool acceptsFromPartner(const exchange::Routing& routing, const std::string& localExchangeName,
                                 const std::string& ownMonitorQueue);

  /// How many envelopes from the partner were dropped so far. Any thread.
  std::uint64_t droppedEnvelopes() const { return dropped_->load(std::memory_order_relaxed); }

 protected:
  /// Terminates the session (without waiting for it) or, when the session is gone, the stream
  /// (waiting at most `TransportMonitor::streamTerminationTimeout` for it to end).
  void privateTerminate() override;
  /// Writes the envelope to the stream; the stream reports its own failures.
  void privateWrite(const exchange::Envelope& envelope) override;
  /// Starts reading every envelope from the stream into the exchange; returns at once. When the
  /// reading is cancelled the session, if it still exists, is cancelled.
  void privateReadLoop() override;

 private:
  const std::shared_ptr<serialization::SerializationStream> transport_;
  const std::weak_ptr<Session> session_;
  const SessionType type_;
  const std::shared_ptr<const foundation::log::Logger> logger_;
  const std::string ownMonitorQueue_;  // the one monitor queue the partner may address
  // Shared with the read handler, which holds no reference to the carrier.
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

}  // namespace foundation::msg_svc::transport::layers::session
