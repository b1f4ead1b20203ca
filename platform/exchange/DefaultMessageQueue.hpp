#pragma once
// A queue whose envelopes are delivered, in arrival order, on the thread that calls
// `deliverMessages`. Delivery of one envelope is `deliverEnvelope`: here the message's `deliver`
// with the routing bound to the queue's exchange, its reply sent back with `sendReply`;
// ActorMessageQueue hands actor messages to its actor instead.
//
// An exception that leaves `deliverEnvelope` is logged at the error level; when the envelope was
// a request, its requester's future fails with that exception's text. Delivery then goes on.
//
// Lifetime: held by boost::shared_ptr (the exchange holds it while registered). `terminate`
// (which `ExchangeApi::removeQueue` calls) ends `deliverMessages` after the delivery in progress,
// also when called from inside a delivery on the delivering thread. Envelopes still queued then,
// and envelopes submitted afterwards, are dropped with an error record.
//
// Thread safety: `submit`, `terminate`, `isTerminated`, `size` and `exchange` may be called from
// any thread. `deliverMessages` runs on one thread at a time (a second concurrent call throws
// std::logic_error "DefaultMessageQueue::deliverMessages is already running").

#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/MessageQueue.hpp"
#include "platform/log/Logger.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace foundation::msg_svc::exchange {

class DefaultExchange;

class DefaultMessageQueue : public MessageQueue {
 public:
  explicit DefaultMessageQueue(const boost::weak_ptr<DefaultExchange>& exchange);
  ~DefaultMessageQueue() override;

  /// Queues the envelope (or drops it, with a record, when the queue is terminated or the
  /// envelope has no message).
  void submit(const Envelope& envelope) override;
  void terminate() override;

  /// Longest time the delivering thread watches for the next envelope, spinning, before it
  /// sleeps until one is submitted.
  static constexpr std::chrono::microseconds briefWait{20};

  /// Delivers the queued envelopes one at a time in arrival order, waiting for more, until the
  /// queue is terminated. Returns at once on a terminated queue. Once the queue runs empty, the
  /// calling thread spins for up to briefWait before it sleeps.
  void deliverMessages();

  bool isTerminated() const { return terminated_.load(std::memory_order_acquire); }
  /// Envelopes queued and not yet taken for delivery.
  std::size_t size() const;
  /// The queue's exchange; empty once it is gone.
  boost::shared_ptr<DefaultExchange> exchange() const { return exchange_.lock(); }

 protected:
  /// Delivers one envelope on the delivering thread.
  virtual void deliverEnvelope(const Envelope& envelope);

  const boost::weak_ptr<DefaultExchange>& weakExchange() const { return exchange_; }

 private:
  void privateDeliverOne(const Envelope& envelope);
  void privateAwaitBriefly() const;
  void privateDrop(const Envelope& envelope, const char* why);

  const boost::weak_ptr<DefaultExchange> exchange_;
  foundation::log::Logger logger_;
  mutable std::mutex mutex_;  // queue_, delivering_
  std::condition_variable ready_;
  // Swapped whole with the delivering thread's batch: both keep their room, so a steady flow of
  // envelopes allocates nothing for queueing.
  // (An envelope is released as soon as it is delivered: the slot is reset.)
  std::vector<std::optional<Envelope>> queue_;
  bool delivering_ = false;
  std::atomic<bool> terminated_{false};
  // Envelopes in queue_, kept beside it so that the delivering thread can watch for the next
  // envelope for a moment without taking the lock before it goes to sleep on ready_.
  std::atomic<std::size_t> queued_{0};
};

}  // namespace foundation::msg_svc::exchange
