#pragma once
// The exchange: routes envelopes between named queues of named exchanges.
//
// Routing of `submit(envelope)`:
// - destination exchange is this exchange's name: a reply for a pending request of this exchange
//   fulfils that request's future; anything else goes to the queue named by the destination;
// - destination exchange is another one: the envelope goes to the postal carrier registered
//   under that exchange's name;
// - no such queue or carrier (or no message): the envelope is dropped with an error record
//   (the diagnostic logger's error level and the exchange's drop records, see DefaultExchange);
//   a request of this exchange dropped that way fails its future at once.
//
// The process has one exchange, `instance()`, created on first use under the name given to
// `setName` (default: "<host name>:<process ID>"). Tests may build their own `DefaultExchange`
// and pass it around, or start the process's one afresh with `resetInstance`.
//
// Requests: `send<R>` posts with request-reply set and a fresh request ID, and returns a future
// that the reply fulfils (`R::assignToPromise`). A reply that never comes leaves the future
// unset: wait on it with a time-out.
//
// Thread safety: every member may be called from any thread at any time, also concurrently.
// No lock of the exchange is held while a queue's `submit` (`submitOwned`, `submitOwnedRun`), a
// carrier's operation or a reply's promise is called.

#include "platform/exchange/Address.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/EnvelopeRun.hpp"
#include "platform/exchange/IDType.hpp"
#include "platform/exchange/Message.hpp"
#include "platform/exchange/Reply.hpp"
#include "platform/exchange/Routing.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace foundation::msg_svc::exchange {

class DefaultExchange;
class MessageQueue;
class PostalCarrier;

class ExchangeApi {
 public:
  /// Receives the reply of a request, or (reply null) the failure of the request.
  using ReplyHandler = std::function<void(const boost::shared_ptr<const Reply>& reply, std::exception_ptr failure)>;

  /// Source queue of the envelopes posted by `send`; replies come back to it.
  static constexpr std::string_view replyQueueName = "/Exchange/Reply";

  virtual ~ExchangeApi();
  ExchangeApi(const ExchangeApi&) = delete;
  ExchangeApi& operator=(const ExchangeApi&) = delete;

  /// Names the process's exchange; call once at start-up, before first use. After the exchange
  /// exists, the same name is accepted and another one throws std::logic_error
  /// "Exchange already created with another name". An empty name throws std::invalid_argument
  /// "Exchange name must not be empty".
  static void setName(std::string name);
  /// "<host name>:<process ID>".
  static std::string defaultName();
  /// The process's exchange, created on first use.
  static boost::shared_ptr<ExchangeApi> instance();
  /// The same object as its DefaultExchange.
  static boost::shared_ptr<DefaultExchange> defaultInstance();
  /// For tests: replaces the process's exchange by a fresh one named `name` (empty: the name in
  /// force). Holders of the old one keep it; it no longer is `instance()`.
  static boost::shared_ptr<DefaultExchange> resetInstance(std::string name = {});

  virtual const std::string& getName() const = 0;

  /// Registers `queue` under `name`; false when the name is taken. A null queue throws
  /// std::invalid_argument.
  virtual bool addQueue(const std::string& name, const boost::shared_ptr<MessageQueue>& queue) = 0;
  /// Unregisters the queue and terminates it; false when no queue has that name.
  virtual bool removeQueue(const std::string& name) = 0;

  /// Routes one envelope (see above). Exceptions of the destination queue's `submit`
  /// (UnexpectedMessage) reach the caller.
  virtual void submit(const Envelope& envelope) = 0;
  /// The same for an envelope the caller gives up: the exchange may take its message and
  /// routing over instead of sharing them (no reference count changes hands). By default the
  /// same as `submit`. `envelope` is left unspecified unless an exception leaves the call.
  virtual void submitOwned(Envelope&& envelope) { submit(envelope); }
  /// Routes a run of envelopes the caller gives up, in order, as `submitOwned` would one after
  /// the other (see EnvelopeRun.hpp): what `submitOwned` would throw for one of them goes to
  /// `refused`, and the run goes on. By default `submitOwned` for each.
  virtual void submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused);

  /// Posts `message` to `address` from (this exchange, replyQueueName), no reply requested.
  void send(const boost::shared_ptr<const Message>& message, const Address& address, std::uint32_t streamID = 0);

  /// Posts `message` to `address` as a request and returns the future of its reply of type R.
  /// A failure to submit (UnexpectedMessage) is thrown here and leaves nothing pending.
  template <class R>
  std::future<typename R::value_type> send(const boost::shared_ptr<const Message>& message, const Address& address,
                                           std::uint32_t streamID = 0) {
    using Value = typename R::value_type;
    auto promise = std::make_shared<std::promise<Value>>();
    std::future<Value> future = promise->get_future();
    const IDType id =
        addPendingReply([promise](const boost::shared_ptr<const Reply>& reply, std::exception_ptr failure) {
          if (failure) {
            promise->set_exception(failure);
            return;
          }
          try {
            R::assignToPromise(*promise, reply);
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        });
    try {
      submit(Envelope(message, Routing(address, Address(getName(), std::string(replyQueueName)), id, true), streamID));
    } catch (...) {
      removePendingReply(id);
      throw;
    }
    return future;
  }

  /// Registers `carrier` under its name, gives it a fresh non-null ID, starts its read loop and
  /// returns the ID. Throws std::invalid_argument for a null carrier or an empty name,
  /// std::logic_error "Postal carrier already registered for exchange <name>" when the name is
  /// taken (or is this exchange's own); what `privateReadLoop` throws (then unregistered again).
  virtual IDType addPostalCarrier(const boost::shared_ptr<PostalCarrier>& carrier) = 0;
  /// Unregisters the carrier of `id`, waits until the writes already handed to it have returned,
  /// and terminates it. False (and nothing done) for an unknown ID, the null ID included.
  /// Must not be called from inside that carrier's `privateWrite`.
  virtual bool removePostalCarrier(const IDType& id) = 0;

  // Request bookkeeping, used by send<R> and MessageQueue::sendReply.
  /// Remembers `handler` under a fresh request ID and returns the ID.
  virtual IDType addPendingReply(ReplyHandler handler) = 0;
  /// Forgets a pending request without calling its handler; false when not pending.
  virtual bool removePendingReply(const IDType& id) = 0;
  /// Ends a pending request with `failure`; false when not pending.
  virtual bool failPendingReply(const IDType& id, std::exception_ptr failure) = 0;

 protected:
  ExchangeApi() = default;
};

}  // namespace foundation::msg_svc::exchange
