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
// Waiting: once the queue runs empty, the delivering thread watches for the next envelope for up
// to briefWait, spinning, but only while envelopes have lately come closer together than that
// (a steady flow); otherwise (requests that each wait for a round trip elsewhere) it sleeps at
// once, leaving its processor to the threads its own replies woke. It sleeps on a futex word of
// its own; a submit wakes it with one system call, and only when it sleeps.
//
// Thread safety: `submit`, `submitOwned`, `submitOwnedRun`, `terminate`, `isTerminated`, `size` and `exchange` may
// be called from any thread (`admit` runs on the submitting thread). `deliverMessages` runs on one thread at a time (a second concurrent call throws
// std::logic_error "DefaultMessageQueue::deliverMessages is already running").

#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/MessageQueue.hpp"
#include "platform/log/Logger.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace foundation::msg_svc::exchange {

class DefaultExchange;

class DefaultMessageQueue : public MessageQueue {
 public:
  explicit DefaultMessageQueue(const boost::weak_ptr<DefaultExchange>& exchange);
  ~DefaultMessageQueue() override;

  /// Queues the envelope (or drops it, with a record, when the queue is terminated or the
  /// envelope has no message), after `admit` let it in. Both forms are final, so that no
  /// subclass can refuse envelopes in one and not the other: a subclass refuses in `admit`.
  void submit(const Envelope& envelope) final;
  /// The same for an envelope the caller gives up: its message and routing are moved into the
  /// queue, with no reference count changing hands.
  void submitOwned(Envelope&& envelope) final;
  /// The same for each envelope of the run, `admit` for each before anything is queued; those
  /// let in are queued together, under one lock, with at most one wake-up of the delivering
  /// thread. Final as the single submits.
  void submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused) final;
  void terminate() override;

  /// Longest time the delivering thread watches for the next envelope, spinning, before it
  /// sleeps until one is submitted; also the longest pause between envelopes that still counts
  /// as a steady flow, the only one it spins for.
  static constexpr std::chrono::microseconds briefWait{20};

  /// Delivers the queued envelopes one at a time in arrival order, waiting for more, until the
  /// queue is terminated. Returns at once on a terminated queue. Once the queue runs empty, the
  /// calling thread spins for up to briefWait before it sleeps when the last pause between
  /// envelopes was shorter than briefWait, and sleeps at once otherwise.
  void deliverMessages();

  bool isTerminated() const { return terminated_.load(std::memory_order_acquire); }
  /// Envelopes queued and not yet taken for delivery.
  std::size_t size() const;
  /// The queue's exchange; empty once it is gone.
  boost::shared_ptr<DefaultExchange> exchange() const { return exchange_.lock(); }

 protected:
  /// Delivers one envelope on the delivering thread.
  virtual void deliverEnvelope(const Envelope& envelope);
  /// Called by every submit on the submitting thread before anything else (for each envelope
  /// of a run); throws (for example UnexpectedMessage) to refuse the envelope, which then
  /// reaches the submitter (a run's refusal handler). Lets every envelope in here.
  virtual void admit(const Envelope& envelope);

  const boost::weak_ptr<DefaultExchange>& weakExchange() const { return exchange_; }

 private:
  template <class E>
  void privateSubmit(E&& envelope);
  // Under the lock: `push` adds to queue_ unless the queue is terminated (then false, nothing
  // called); wakes the delivering thread when it sleeps.
  template <class Push>
  bool privateEnqueue(Push&& push);
  void privateDeliverOne(const Envelope& envelope);
  bool privateAwaitBriefly() const;
  void privateSleep(std::unique_lock<std::mutex>& lock);
  void privateDrop(const Envelope& envelope, const char* why);

  // The words the delivering thread watches while it spins for the next envelope (queued_,
  // terminated_) sit on a cache line of their own, apart from the lock and the queue that every
  // submit writes: the spinning reads then take no line from the submitting thread while it is
  // inside its critical section, only the one word it stores last.
  static constexpr std::size_t cacheLine = 64;

  const boost::weak_ptr<DefaultExchange> exchange_;
  foundation::log::Logger logger_;
  alignas(cacheLine) mutable std::mutex mutex_;  // queue_, delivering_, sleeping_ (its changes)
  // Swapped whole with the delivering thread's batch: both keep their room, so a steady flow of
  // envelopes allocates nothing for queueing.
  // (An envelope is released as soon as it is delivered: the slot is reset.)
  std::vector<std::optional<Envelope>> queue_;
  bool delivering_ = false;
  // The futex word the delivering thread sleeps on: 1 while it sleeps (set under mutex_ with
  // queue_ seen empty), 0 once a submit or terminate has woken it (set under mutex_ too).
  std::atomic<std::uint32_t> sleeping_{0};
  // When the submit that woke the delivering thread came (guarded by mutex_).
  std::chrono::steady_clock::time_point wokenAt_;
  // Envelopes in queue_, kept beside it so that the delivering thread can watch for the next
  // envelope for a moment without taking the lock before it goes to sleep.
  alignas(cacheLine) std::atomic<std::size_t> queued_{0};
  std::atomic<bool> terminated_{false};
  // Nothing else on queued_'s line.
  char queuedLineEnd_[cacheLine - sizeof(std::atomic<std::size_t>) - sizeof(std::atomic<bool>)] = {};
};

}  // namespace foundation::msg_svc::exchange
