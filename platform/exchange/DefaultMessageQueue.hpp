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
// Waiting: once the queue runs empty, the delivering thread (the one in `deliverMessages`, no
// other) may watch for the next envelope for a while, spinning, before it sleeps. How long follows
// the pauses it has seen between envelopes, each measured from the moment the queue ran empty to
// the submit of the next envelope (not to the end of a wake-up): it keeps a running average of them
// (one pause counting at most twice the spin limit) and spins for three times that average, at
// least briefWait and at most the spin limit, and not at all once the average has reached the limit
// (the pauses are then long, a wake-up a small share of them). A steady flow (pauses under
// briefWait) so spins for briefWait; a request/reply rhythm, in which the thread's own delivery
// sent out the request or the reply whose answer is the next envelope, spins through its round
// trip, so the answer finds the thread awake and nobody has to wake it; one late answer does not
// end that. After a wait that ended with several envelopes queued at once (a flow, not an answer)
// the window is at most briefWait. The spin limit is replyWait where the process may run on
// replyWaitProcessors processors or more, briefWait where it may run on fewer (a spinning thread
// would there take the processor the answer needs). While it spins, the thread gives its processor
// up (sched_yield) every few microseconds to any thread waiting for it, often the reader that
// brings the answer. A spin that finds the thread was off its processor for crowdedGap or longer
// between two looks (more runnable threads than processors: spinning on would only keep it queued
// behind them, where a sleeper is woken in time) ends in a sleep, and the thread then sleeps at
// once until a few short pauses have come again. A spin stops at once when an envelope is queued or
// the queue is terminated, and when its window has passed: a queue that falls idle spins once, for
// at most the limit, then sleeps until a submit, and after a few long pauses it sleeps at once. It
// sleeps on a futex word of its own; a submit wakes it with one system call, and only when it
// sleeps.
//
// Thread safety: `submit`, `submitOwned`, `submitOwnedRun`, `terminate`, `isTerminated`, `size` and
// `exchange` may be called from any thread (`admit` runs on the submitting thread).
// `deliverMessages` runs on one thread at a time (a second concurrent call throws std::logic_error
// "DefaultMessageQueue::deliverMessages is already running").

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

  /// The shortest window the delivering thread spins for when it spins at all (its first one, on a
  /// new queue, too), and the spin limit where processors are few.
  static constexpr std::chrono::microseconds briefWait{20};
  /// The spin limit where the process has processors enough (see spinLimit): the longest window
  /// the delivering thread spins for, and the average pause from which on it sleeps at once.
  static constexpr std::chrono::microseconds replyWait{200};
  /// The processors a process needs for its delivering threads to spin up to replyWait.
  static constexpr std::size_t replyWaitProcessors = 4;

  /// The longest spin of a delivering thread in this process: replyWait where the process may run
  /// on replyWaitProcessors or more (by the system's count and the affinity of the thread that
  /// calls it first, which the first `deliverMessages` does), briefWait otherwise.
  static std::chrono::nanoseconds spinLimit();
  /// The spin window that follows a pause of `pause` (zero: sleep at once), given the running
  /// average of the pauses before it, `average`, which it updates, and the spin limit `limit`.
  /// A new queue's average starts at the limit.
  static std::chrono::nanoseconds nextSpin(std::chrono::nanoseconds pause, std::chrono::nanoseconds& average,
                                           std::chrono::nanoseconds limit);

  /// Delivers the queued envelopes one at a time in arrival order, waiting for more, until the
  /// queue is terminated. Returns at once on a terminated queue. Once the queue runs empty, the
  /// calling thread spins for the window nextSpin gave after the last pause (at first briefWait),
  /// then sleeps until an envelope is submitted or the queue is terminated (see Waiting above).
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
  enum class Await { arrived, timedOut, crowded };
  // Off its processor for this long between two looks, a spinning thread gives up the spin.
  static constexpr std::chrono::microseconds crowdedGap{100};
  Await privateAwaitBriefly(std::chrono::nanoseconds window) const;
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
  [[maybe_unused]] char queuedLineEnd_[cacheLine - sizeof(std::atomic<std::size_t>) - sizeof(std::atomic<bool>)] = {};
};

}  // namespace foundation::msg_svc::exchange
