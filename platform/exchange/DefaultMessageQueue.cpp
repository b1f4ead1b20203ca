#include "platform/exchange/DefaultMessageQueue.hpp"

#include "platform/exchange/DefaultExchange.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace foundation::msg_svc::exchange {

namespace level = foundation::log::level;

namespace {

// The futex calls behind the delivering thread's sleep: a wait returns at once when the word no
// longer holds `expected`, and may return early (a signal); the caller looks again.
std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  return reinterpret_cast<std::uint32_t*>(&word);
}

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int threads) {
  ::syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

}  // namespace

DefaultMessageQueue::DefaultMessageQueue(const boost::weak_ptr<DefaultExchange>& exchange)
    : exchange_(exchange), logger_("foundation::msg_svc::exchange::DefaultMessageQueue") {}

DefaultMessageQueue::~DefaultMessageQueue() = default;

void DefaultMessageQueue::submit(const Envelope& envelope) { privateSubmit(envelope); }

void DefaultMessageQueue::submitOwned(Envelope&& envelope) { privateSubmit(std::move(envelope)); }

void DefaultMessageQueue::admit(const Envelope& /*envelope*/) {}

template <class E>
void DefaultMessageQueue::privateSubmit(E&& envelope) {
  admit(envelope);
  if (!envelope.getMessage()) {
    privateDrop(envelope, "Envelope without message");
    return;
  }
  if (!privateEnqueue([&] { queue_.emplace_back(std::forward<E>(envelope)); })) {
    privateDrop(envelope, "Queue terminated before the envelope arrived");
  }
}

void DefaultMessageQueue::submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused) {
  // Each envelope is let in (`admit`) on its own before the lock is taken; the positions of those
  // refused or without message, in ascending order, are left out of the run.
  boost::container::small_vector<std::size_t, 8> left;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const Envelope& envelope = envelopes[i];
    bool admitted = false;
    submitEachOwned(envelopes.subspan(i, 1), refused, [&](const Envelope& one) {
      admit(one);
      admitted = true;
    });
    if (!admitted) {
      left.push_back(i);
    } else if (!envelope.getMessage()) {
      left.push_back(i);
      privateDrop(envelope, "Envelope without message");
    }
  }
  const auto eachAdmitted = [&](auto&& take) {
    auto skipped = left.begin();
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
      if (skipped != left.end() && *skipped == i) {
        ++skipped;
      } else {
        take(envelopes[i]);
      }
    }
  };
  if (left.size() == envelopes.size()) return;
  const std::size_t admitted = envelopes.size() - left.size();
  const auto push = [&] {
    // Room for the whole run first: once an envelope has moved in, nothing may throw, or the
    // queue would hold envelopes that neither queued_ nor a wake-up announced.
    const std::size_t need = queue_.size() + admitted;
    if (queue_.capacity() < need) queue_.reserve(std::max(need, 2 * queue_.capacity()));
    eachAdmitted([this](Envelope& envelope) { queue_.emplace_back(std::move(envelope)); });
  };
  if (!privateEnqueue(push)) {
    eachAdmitted([this](const Envelope& envelope) {
      privateDrop(envelope, "Queue terminated before the envelope arrived");
    });
  }
}

template <class Push>
bool DefaultMessageQueue::privateEnqueue(Push&& push) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (terminated_.load(std::memory_order_relaxed)) return false;
    push();
    queued_.store(queue_.size(), std::memory_order_release);
    if (sleeping_.load(std::memory_order_relaxed) != 0) {
      sleeping_.store(0, std::memory_order_relaxed);
      wokenAt_ = std::chrono::steady_clock::now();
      wake = true;
    }
  }
  if (wake) futexWake(sleeping_, 1);
  return true;
}

void DefaultMessageQueue::terminate() {
  std::vector<std::optional<Envelope>> left;
  {
    std::lock_guard lock(mutex_);
    if (terminated_.exchange(true, std::memory_order_acq_rel)) return;
    left.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
    sleeping_.store(0, std::memory_order_relaxed);
  }
  futexWake(sleeping_, INT_MAX);
  for (const auto& envelope : left) privateDrop(*envelope, "Queue terminated before delivery");
}

std::size_t DefaultMessageQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

namespace {
constexpr std::size_t keptBatchCapacity = 1024;
}  // namespace

std::chrono::nanoseconds DefaultMessageQueue::spinLimit() {
  // Counted once per process: the processors the system has and this process may run on.
  static const std::chrono::nanoseconds limit = [] {
    std::size_t processors = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      processors = std::min(processors, static_cast<std::size_t>(CPU_COUNT(&set)));
    }
    return std::chrono::nanoseconds(processors >= replyWaitProcessors ? replyWait : briefWait);
  }();
  return limit;
}

std::chrono::nanoseconds DefaultMessageQueue::nextSpin(std::chrono::nanoseconds pause, std::chrono::nanoseconds& average,
                                                       std::chrono::nanoseconds limit) {
  // One pause counts at most twice the limit, so that a single late envelope (its sender was
  // kept from its processor for a while) leaves the average below the limit and the next
  // envelope is still spun for; pauses that stay long bring it up to the limit within a few
  // envelopes, and from then on the thread sleeps at once, a wake-up being a small share of them.
  average += (std::min(pause, 2 * limit) - average) / 4;
  if (average >= limit) return std::chrono::nanoseconds::zero();
  return std::clamp(3 * average, std::chrono::nanoseconds(briefWait), limit);
}

DefaultMessageQueue::Await DefaultMessageQueue::privateAwaitBriefly(std::chrono::nanoseconds window) const {
  // When the next envelope is near (a steady flow, an answer on its way), sleeping costs the
  // submitting thread a wake-up call and this one a sleep and a wake-up, which on idle
  // processors lasts tens of microseconds: so the thread watches for it for the window first.
  auto last = std::chrono::steady_clock::now();
  const auto until = last + window;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) != 0 || isTerminated()) return Await::arrived;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto now = std::chrono::steady_clock::now();
    // Off its processor for that long, the thread is one of more runnable threads than the
    // processors: spinning on only keeps it queued behind them where a sleeper would be woken.
    if (now - last >= crowdedGap) return Await::crowded;
    if (now >= until) return Await::timedOut;
    last = now;
    // A thread woken onto this processor (often the very reader that brings the awaited
    // envelope) would otherwise wait for the spin to end: it runs first.
    ::sched_yield();
  }
}

void DefaultMessageQueue::privateSleep(std::unique_lock<std::mutex>& lock) {
  // Under the lock with the queue seen empty: a submit from now on sees sleeping_ set and wakes
  // this thread; one that comes before the futex wait clears the word, so the wait returns at once.
  sleeping_.store(1, std::memory_order_relaxed);
  lock.unlock();
  futexWait(sleeping_, 1);
  lock.lock();
}

void DefaultMessageQueue::deliverMessages() {
  {
    std::lock_guard lock(mutex_);
    if (delivering_) throw std::logic_error("DefaultMessageQueue::deliverMessages is already running");
    delivering_ = true;
  }
  struct Running {
    DefaultMessageQueue& queue;
    ~Running() {
      std::lock_guard lock(queue.mutex_);
      queue.delivering_ = false;
    }
  } running{*this};

  // Envelopes are taken in batches so that the lock is held once per batch, not per envelope.
  std::vector<std::optional<Envelope>> batch;
  // How long to watch for the next envelope once the queue runs empty (zero: sleep at once), and
  // the running average of the recent pauses it follows.
  const auto limit = spinLimit();
  // A new queue spins briefly at first; its average starts at the limit, so that a first long
  // pause already ends the spinning.
  std::chrono::nanoseconds spin = briefWait;
  std::chrono::nanoseconds average = limit;
  for (;;) {
    const bool idle = queued_.load(std::memory_order_acquire) == 0;
    std::chrono::steady_clock::time_point idleSince;
    bool sleep = false;
    if (idle) {
      idleSince = std::chrono::steady_clock::now();
      if (spin != std::chrono::nanoseconds::zero()) {
        const Await awaited = privateAwaitBriefly(spin);
        sleep = awaited != Await::arrived;
        // A crowded machine: the thread sleeps at once until a few short pauses have come again.
        if (awaited == Await::crowded) average = 2 * limit;
      } else {
        sleep = true;
      }
    }
    // When the next envelope came: the pause is measured up to its submit, not up to the end of
    // this thread's wake-up, which on a busy machine alone may last longer than the window.
    std::optional<std::chrono::steady_clock::time_point> arrived;
    {
      std::unique_lock lock(mutex_);
      if (sleep && !terminated_.load(std::memory_order_relaxed) && queue_.empty()) {
        do {
          privateSleep(lock);
        } while (!terminated_.load(std::memory_order_relaxed) && queue_.empty());
        arrived = wokenAt_;
      }
      if (terminated_.load(std::memory_order_relaxed)) return;
      batch.swap(queue_);
      queued_.store(0, std::memory_order_relaxed);
    }
    if (idle) {
      spin = nextSpin(arrived.value_or(std::chrono::steady_clock::now()) - idleSince, average, limit);
      // Several envelopes at once are a flow, not an answer: the next ones come on their own, and
      // a long spin would only take a processor from the threads that bring them.
      if (batch.size() > 1) spin = std::min(spin, std::chrono::nanoseconds(briefWait));
    }
    for (std::size_t next = 0; next < batch.size(); ++next) {
      if (isTerminated()) {
        for (; next < batch.size(); ++next) privateDrop(*batch[next], "Queue terminated before delivery");
        return;
      }
      privateDeliverOne(*batch[next]);
      batch[next].reset();
    }
    batch.clear();
    // A burst's room is not kept: a queue that falls idle holds a few slots only.
    if (batch.capacity() > keptBatchCapacity) std::vector<std::optional<Envelope>>().swap(batch);
  }
}

void DefaultMessageQueue::deliverEnvelope(const Envelope& envelope) {
  const Routing routing(envelope.getRouting(), exchange_);
  if (auto reply = envelope.getMessage()->deliver(routing)) {
    sendReply(routing, envelope.getStreamID(), reply, {});
  }
}

void DefaultMessageQueue::privateDeliverOne(const Envelope& envelope) {
  std::string failure;
  try {
    deliverEnvelope(envelope);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logger_.log(level::error, "DefaultMessageQueue::deliverMessages: delivery failed: ", failure, ": ",
              envelope.getRouting());
  if (!envelope.getRouting().getRequestReply()) return;
  if (failure.empty()) failure = "Delivery failed";
  try {
    sendReply(Routing(envelope.getRouting(), exchange_), envelope.getStreamID(), {}, failure);
  } catch (const std::exception& e) {
    logger_.log(level::error, "DefaultMessageQueue::deliverMessages: failure not sent: ", e.what());
  }
}

void DefaultMessageQueue::privateDrop(const Envelope& envelope, const char* why) {
  if (const auto exchange = exchange_.lock()) {
    exchange->recordDrop(envelope, why);
  } else {
    logger_.log(level::error, why, "; envelope dropped: ", envelope.getRouting());
  }
}

}  // namespace foundation::msg_svc::exchange
