/*
 * Passes envelopes from the threads that submit them to those that call take, through a deque and
 * a condition variable under one mutex.
 */
#include "examples/protocol/Inbox.hpp"

#include <boost/smart_ptr/make_shared.hpp>

namespace example {

const std::string Inbox::defaultQueueName = "/example/inbox";

// The constructor is private, which rules out boost::make_shared here.
boost::shared_ptr<Inbox> Inbox::create() { return boost::shared_ptr<Inbox>(new Inbox()); }

Inbox::~Inbox() = default;

void Inbox::submit(const exchange::Envelope& envelope) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the same lock as the push, so nothing is added once terminate has set the flag.
    if (terminated_ || !envelope.getMessage()) {
      ++dropped_;
      return;
    }
    envelopes_.push_back(envelope);
  }
  ready_.notify_one();
}

void Inbox::terminate() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
  }
  ready_.notify_all();
}

std::optional<exchange::Envelope> Inbox::take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [this] { return terminated_ || !envelopes_.empty(); })) return std::nullopt;
  // Termination also ends the wait, but envelopes kept before it are still handed out first; an
  // empty result follows once they are gone.
  if (envelopes_.empty()) return std::nullopt;
  std::optional<exchange::Envelope> envelope(std::move(envelopes_.front()));
  envelopes_.pop_front();
  return envelope;
}

std::size_t Inbox::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return envelopes_.size();
}

std::size_t Inbox::droppedCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace example
