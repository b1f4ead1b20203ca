#pragma once
// Base of every queue that an exchange delivers to. A queue is registered under a name with
// `ExchangeApi::addQueue`; the exchange hands it every envelope addressed to that name
// (`submit`) and terminates it when it is removed (`terminate`).
//
// Thread safety: `submit`, `submitOwned`, `submitOwnedRun` and `terminate` may be called from
// any thread at any time, also concurrently; `sendReply` from any thread.

#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/EnvelopeRun.hpp"
#include "platform/exchange/Reply.hpp"
#include "platform/exchange/Routing.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace foundation::msg_svc::exchange {

class MessageQueue {
 public:
  virtual ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  /// Takes one envelope. May throw (UnexpectedMessage) for a message the queue cannot handle.
  virtual void submit(const Envelope& envelope) = 0;
  /// Takes one envelope its caller gives up, so that a queue that keeps envelopes may take the
  /// message and routing over instead of sharing them. By default the same as `submit` (a queue
  /// that overrides only `submit` sees every envelope there). `envelope` is left unspecified
  /// unless an exception leaves the call.
  virtual void submitOwned(Envelope&& envelope);
  /// Takes a run of envelopes its caller gives up, in order (see EnvelopeRun.hpp): what
  /// `submitOwned` would throw for one of them goes to `refused`, and the run goes on. By default
  /// `submitOwned` for each, so a queue that overrides only the single submits sees every
  /// envelope there; a queue may take the run in one step instead.
  virtual void submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused);

  /// Ends the queue: no envelope is delivered afterwards. Idempotent; never blocks.
  virtual void terminate() = 0;

  /// Sends the answer to the request `routing` (the routing of the delivered envelope) back to
  /// its requester, with the request's ID, on `streamID`, through the exchange the routing is
  /// bound to (unbound: the process's exchange). When `failure` is not empty the request failed
  /// instead: a requester in this process sees `std::runtime_error(failure)` in its future; a
  /// failure for a requester in another process is only recorded (error level). Nothing is sent
  /// when the request asked for no reply (a plain `send` or `submit`), or when `reply` is null
  /// and `failure` empty.
  static void sendReply(const Routing& routing, std::uint32_t streamID, const boost::shared_ptr<const Reply>& reply,
                        const std::string& failure);

 protected:
  MessageQueue() = default;
};

}  // namespace foundation::msg_svc::exchange
