#pragma once
// Inbox: a queue that keeps the envelopes the exchange hands it until the caller takes them, for
// programs that want to receive on their own thread instead of writing an actor. Register it
// with `ExchangeApi::addQueue(name, inbox)`; envelopes addressed to (this exchange, name) —
// posted locally or arriving from a partner through its postal carrier — then wait in arrival
// order for `take`. A request among them is answered with `MessageQueue::sendReply(routing,
// streamID, reply, "")`.
//
// Lifetime: held by boost::shared_ptr (the exchange holds it while registered). `terminate`
// (called by `ExchangeApi::removeQueue`) wakes every waiting `take`; what arrives afterwards is
// dropped.
//
// Thread safety: every member may be called from any thread at any time, also concurrently.

#include "examples/protocol/Namespaces.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/MessageQueue.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace example {

class Inbox : public exchange::MessageQueue {
 public:
  /// The queue name the example programs use for their inbox.
  static const std::string defaultQueueName;  ///< "/example/inbox"

  static boost::shared_ptr<Inbox> create();
  ~Inbox() override;

  /// Keeps the envelope for `take` (an envelope without message, or one after `terminate`, is
  /// dropped).
  void submit(const exchange::Envelope& envelope) override;
  /// Ends the inbox and wakes the waiting takers. Idempotent; never blocks.
  void terminate() override;

  /// The oldest envelope kept; empty when none arrived within `timeout`, or when the inbox is
  /// terminated and empty.
  std::optional<exchange::Envelope> take(std::chrono::milliseconds timeout);

  /// Envelopes kept and not yet taken.
  std::size_t size() const;
  /// Envelopes dropped because the inbox was terminated.
  std::size_t droppedCount() const;

 private:
  Inbox() = default;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<exchange::Envelope> envelopes_;
  bool terminated_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace example
