/*
 * Runs the answering side of the echo exchange on a delivery thread of its own. start registers
 * the queue before it launches the thread, and deliverEnvelope then chooses by message class
 * between a reply, a post back and a mere count. Atomic counters carry the totals to callers on
 * other threads. The running thread holds a reference to the service, so stop has to unregister,
 * end the loop and join before the owner lets go.
 */
#include "examples/protocol/EchoService.hpp"

#include "examples/protocol/EchoReply.hpp"
#include "examples/protocol/EchoRequest.hpp"
#include "examples/protocol/Inbox.hpp"
#include "examples/protocol/Payload.hpp"
#include "examples/protocol/PayloadReceipt.hpp"
#include "platform/exchange/DefaultExchange.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <stdexcept>

namespace example {

const std::string EchoService::defaultQueueName = "/example/echo";

EchoService::EchoService(const boost::shared_ptr<exchange::DefaultExchange>& exchange, std::string queueName)
    : exchange::DefaultMessageQueue(exchange), queueName_(std::move(queueName)) {}

EchoService::~EchoService() = default;

boost::shared_ptr<EchoService> EchoService::start(const boost::shared_ptr<exchange::DefaultExchange>& exchange,
                                                  const std::string& queueName) {
  boost::shared_ptr<EchoService> service(new EchoService(exchange, queueName));
  if (!exchange->addQueue(queueName, service)) throw std::runtime_error("Queue name already registered: " + queueName);
  // Once addQueue has succeeded others can reach the service, so this assignment takes the mutex
  // under which stop swaps thread_ out.
  const std::lock_guard<std::mutex> lock(service->threadMutex_);
  service->thread_ = std::thread([self = service] { self->deliverMessages(); });
  return service;
}

void EchoService::stop() {
  if (const auto exchange = this->exchange()) exchange->removeQueue(queueName_);
  terminate();  // also when the exchange is gone already
  std::thread thread;
  {
    // The swap gives the thread to one caller; a repeated stop gets an empty one and skips the
    // join, which runs without the mutex held.
    const std::lock_guard<std::mutex> lock(threadMutex_);
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
}

EchoService::Counters EchoService::counters() const {
  // Each load is atomic by itself, so totals read during a delivery may not match each other.
  Counters counters;
  counters.echoes = echoes_.load(std::memory_order_relaxed);
  counters.receipts = receipts_.load(std::memory_order_relaxed);
  counters.returned = returned_.load(std::memory_order_relaxed);
  counters.payloadBytes = payloadBytes_.load(std::memory_order_relaxed);
  counters.others = others_.load(std::memory_order_relaxed);
  return counters;
}

void EchoService::deliverEnvelope(const exchange::Envelope& envelope) {
  const exchange::Routing routing(envelope.getRouting(), weakExchange());
  const exchange::Message* message = envelope.getMessage().get();
  // An envelope without message gives null in both casts and ends up in others_.
  if (const auto* request = dynamic_cast<const EchoRequest*>(message)) {
    sendReply(routing, envelope.getStreamID(), boost::make_shared<const EchoReply>(request->text()), {});
    echoes_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (const auto* payload = dynamic_cast<const Payload*>(message)) {
    // Counted for both kinds of Payload: a 5-byte request adds 5 here and then 1 to receipts_.
    payloadBytes_.fetch_add(payload->size(), std::memory_order_relaxed);
    if (routing.getRequestReply()) {
      sendReply(routing, envelope.getStreamID(), boost::make_shared<const PayloadReceipt>(payload->size()), {});
      receipts_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Back to where it came from: the very same message object, no copy of its bytes.
    if (const auto exchange = routing.exchange()) {
      exchange->send(envelope.getMessage(),
                     exchange::Address(routing.getSource().getExchangeName(), Inbox::defaultQueueName),
                     envelope.getStreamID());
      // Not reached when the exchange is gone, though the bytes above stay counted.
      returned_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  others_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace example
