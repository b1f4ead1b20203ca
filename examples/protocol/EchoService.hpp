#pragma once
// EchoService: the example protocol's server side, a queue with a thread of its own that answers
// what reaches it:
//   EchoRequest                       -> EchoReply with the same text
//   Payload sent as a request         -> PayloadReceipt with the number of bytes that arrived
//   Payload sent without request      -> the same Payload, posted back to the sender's exchange,
//                                        queue Inbox::defaultQueueName ("/example/inbox")
// Any other message is counted and left unanswered.
//
// Ownership: `start` registers the service with the exchange and starts its delivery thread,
// which holds the service until `stop`. `stop` removes the queue (which ends the delivery loop
// after the envelope in progress) and joins the thread; it must be called before the last
// reference goes, and never from the delivery thread itself.
//
// Thread safety: `start`, `stop` and `counters` may be called from any thread; the answers are
// made on the service's own thread, one envelope at a time in arrival order.

#include "examples/protocol/Namespaces.hpp"
#include "platform/exchange/DefaultMessageQueue.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace foundation::msg_svc::exchange {
class DefaultExchange;
}

namespace example {

class EchoService : public exchange::DefaultMessageQueue {
 public:
  static const std::string defaultQueueName;  ///< "/example/echo"

  struct Counters {
    std::uint64_t echoes = 0;         ///< EchoRequests answered
    std::uint64_t receipts = 0;       ///< Payload requests acknowledged
    std::uint64_t returned = 0;       ///< one-way Payloads posted back
    std::uint64_t payloadBytes = 0;   ///< bytes of every Payload received
    std::uint64_t others = 0;         ///< messages of other classes
  };

  /// Registers a new service under `queueName` with `exchange` and starts its thread. Throws
  /// std::runtime_error "Queue name already registered: <name>" when the name is taken.
  static boost::shared_ptr<EchoService> start(const boost::shared_ptr<exchange::DefaultExchange>& exchange,
                                              const std::string& queueName = defaultQueueName);
  ~EchoService() override;

  /// Unregisters the queue and waits for the delivery thread. Idempotent.
  void stop();

  Counters counters() const;
  const std::string& queueName() const { return queueName_; }

 protected:
  void deliverEnvelope(const exchange::Envelope& envelope) override;

 private:
  EchoService(const boost::shared_ptr<exchange::DefaultExchange>& exchange, std::string queueName);

  const std::string queueName_;
  std::mutex threadMutex_;  // thread_
  std::thread thread_;
  std::atomic<std::uint64_t> echoes_{0};
  std::atomic<std::uint64_t> receipts_{0};
  std::atomic<std::uint64_t> returned_{0};
  std::atomic<std::uint64_t> payloadBytes_{0};
  std::atomic<std::uint64_t> others_{0};
};

}  // namespace example
