// The monitor's life: creation and queue registration, the service loop, the postal carrier
// registration, the ping cycle, the local requests (terminate, cancel) and the steps of the
// termination that the handlers run.

#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"

#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/BoundedWait.hpp"
#include "foundation/message_services/transport/layers/session/CancelMessage.hpp"
#include "foundation/message_services/transport/layers/session/ErrorMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/PostalCarrier.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/StartPingMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartTerminationMessage.hpp"
#include "foundation/message_services/transport/layers/session/TerminateMessage.hpp"
#include "platform/exchange/ActorMessageQueue.hpp"
#include "platform/exchange/DefaultExchange.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <exception>
#include <stdexcept>

namespace foundation::msg_svc::transport::layers::session {

namespace {

constexpr const char* monitorChannel = "foundation::msg_svc::transport::layers::session::TransportMonitor";

// A future that already holds `failure`.
template <class T, class E>
std::future<T> failedFuture(const E& failure) {
  // The exception is stored under its static type E, so a caller can catch the concrete type that
  // was passed in. The shared state outlives this local promise.
  std::promise<T> promise;
  promise.set_exception(std::make_exception_ptr(failure));
  return promise.get_future();
}

}  // namespace

const std::string TransportMonitor::queueNamePrefix = "/TransportMonitor/";

// loopEnded_ draws its future from loopEndedPromise_ in the initialiser list, so the promise must
// be declared before it in the class. The future can be taken from the promise just once; sharing
// it lets several waits use it.
TransportMonitor::TransportMonitor(SessionType type, const std::shared_ptr<Session>& session,
                                   const std::string& partnerName, const std::shared_ptr<SerializationStream>& stream,
                                   ErrorCallback&& onError, TerminateCallback&& onTerminate, const std::string& alias)
    : type_(type),
      partnerName_(partnerName),
      exchange_(exchange::ExchangeApi::instance()),
      stream_(stream),
      onError_(std::move(onError)),
      onTerminate_(std::move(onTerminate)),
      session_(session),
      logger_(monitorChannel),
      alias_(alias),
      loopEnded_(loopEndedPromise_.get_future().share()) {
  logger_.log(foundation::log::level::trace, "Creating TransportMonitor for ", type_, " with alias: ", alias_,
              " Partner: ", partnerName_);
}

TransportMonitor::~TransportMonitor() = default;

// Works in two steps because the queue needs a shared pointer to the monitor, which does not exist
// while the constructor runs. An empty result means that the monitor could not be registered and
// must not be used.
boost::shared_ptr<TransportMonitor> TransportMonitor::create(SessionType type, const std::shared_ptr<Session>& session,
                                                             const std::string& partnerName,
                                                             const std::shared_ptr<SerializationStream>& stream,
                                                             ErrorCallback&& onError, TerminateCallback&& onTerminate,
                                                             const std::string& alias) {
  boost::shared_ptr<TransportMonitor> self(
      new TransportMonitor(type, session, partnerName, stream, std::move(onError), std::move(onTerminate), alias));
  if (!self->privateInit(self)) return {};
  return self;
}

bool TransportMonitor::privateInit(const boost::shared_ptr<TransportMonitor>& self) {
  const auto exchangeApi = exchange_.lock();
  const auto defaultExchange = exchange::ExchangeApi::defaultInstance();
  // This failure calls neither handler; the caller learns of it from the empty pointer that create
  // returns. The handlers are called here for a duplicate queue name.
  if (!exchangeApi || !defaultExchange) return false;
  bool registered = false;
  {
    // terminate and cancel post under the same mutex, so they find the registration either not
    // begun or settled, never halfway.
    std::lock_guard lock(mutex_);
    privateSetState(initialized);
    serviceQueue_ = boost::make_shared<Queue>(boost::weak_ptr<exchange::DefaultExchange>(defaultExchange), self);
    registered = exchangeApi->addQueue(queueName(), serviceQueue_);
    // A refused name undoes the preparation: without a queue, mainServiceLoop would have nothing
    // to deliver.
    if (!registered) {
      privateSetState(terminated);
      serviceQueue_.reset();
    }
    // Pairs with the acquire loads in ping and privatePostToSelf: a thread that reads true also
    // sees the queue registered above.
    initialized_.store(registered, std::memory_order_release);
  }
  // Reporting waits until mutex_ is released, because a handler that called terminate or cancel
  // would need that mutex itself.
  if (!registered) {
    logger_.log(foundation::log::level::error, "TransportMonitor::privateInit(", type_, "): queue ", queueName(),
                " is already registered");
    if (onError_) {
      onError_(TransportException("Attempted to initialized duplicate transport.", foundation::vorant::common::Severity::Error,
                                  "TransportMonitor::DuplicateTransport", 0));
    }
    if (onTerminate_) onTerminate_();
  }
  return registered;
}

// Runs the monitor's message delivery on the calling thread and cleans up once it returns or
// throws a standard exception: the postal carrier is removed, the transport ID cleared and the
// queue released. loopEnd is declared first, so its destructor signals the end after all of this.
void TransportMonitor::mainServiceLoop() {
  // Whatever happens, the session's bounded wait learns that the loop is over.
  struct LoopEnd {
    std::promise<void>& promise;
    // A promise takes one value. A second run of the loop would throw from this destructor and end
    // the process, so the loop may be run once per monitor.
    ~LoopEnd() { promise.set_value(); }
  } loopEnd{loopEndedPromise_};

  logger_.log(foundation::log::level::trace, type_, " entered mainServiceLoop");
  try {
    if (serviceQueue_) serviceQueue_->deliverMessages();
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "TransportMonitor::mainServiceLoop(", type_, "): ", e.what());
  }
  logger_.log(foundation::log::level::trace, "Finished serviceQueue_->deliverMessages");
  // If the exchange is already gone there is no registration left to undo, and the rest of the
  // cleanup goes on.
  if (const auto exchangeApi = exchange_.lock()) {
    try {
      exchangeApi->removePostalCarrier(transportID());
    } catch (const std::exception& e) {
      logger_.log(foundation::log::level::error, "TransportMonitor::mainServiceLoop(", type_,
                  "): removing the postal carrier failed: ", e.what());
    }
  }
  privateSetTransportID(exchange::IDType());
  serviceQueue_.reset();
}

bool TransportMonitor::privateCreatePostalCarrier() {
  std::shared_ptr<Session> session;
  boost::shared_ptr<exchange::ExchangeApi> exchangeApi;
  {
    // The lock covers just the promotion of the two weak pointers; the local copies then keep
    // session and exchange alive through the registration.
    std::lock_guard lock(mutex_);
    session = session_.lock();
    exchangeApi = exchange_.lock();
  }
  // Registration runs without mutex_: it starts the carrier's read loop, whose handler may run at
  // once on this thread (a connection already closed) and cancel the session, which posts through
  // mutex_.
  try {
    // Thrown so that a vanished session or exchange takes the same path as a failed registration:
    // logged, partner ID cleared, false returned.
    if (!session || !exchangeApi) throw std::logic_error("Session or exchange no longer exists");
    auto carrier = boost::make_shared<PostalCarrier>(partnerName_, exchangeApi, stream_, session);
    // The ID is kept because mainServiceLoop needs it to remove this carrier again.
    privateSetTransportID(exchangeApi->addPostalCarrier(carrier));
    return true;
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "TransportMonitor::privateCreatePostalCarrier(", type_, "): ",
                e.what());
    privateSetPartnerTransportID(exchange::IDType());
    return false;
  }
}

// Does not write to the partner itself: it posts a StartPingMessage to the monitor's own queue and
// shares the promise with it. The returned future waits for that promise. A monitor that is not
// initialised, or a failed submit, gives a future that already holds a logic_error.
std::future<std::string> TransportMonitor::ping(const std::string& text) {
  const auto exchangeApi = exchange_.lock();
  if (exchangeApi && initialized_.load(std::memory_order_acquire)) {
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = promise->get_future();
    try {
      const exchange::Address own = privateOwnAddress(*exchangeApi);
      exchangeApi->submit(exchange::Envelope(boost::make_shared<StartPingMessage>(text, promise),
                                             exchange::Routing(own, own), 0));
    } catch (const std::exception& e) {
      logger_.log(foundation::log::level::error, "TransportMonitor::ping(", type_, "): ", e.what());
      return failedFuture<std::string>(std::logic_error("Transport is shutdown"));
    }
    // Deferred, so the lambda runs on the thread that first calls get or wait, and pingTimeout
    // counts from that moment, not from the call of ping. A wait_for on the returned future
    // reports deferred at once instead of waiting.
    return std::async(std::launch::deferred, [promise, answer = std::move(answer)]() mutable {
      if (answer.wait_for(pingTimeout) == std::future_status::timeout) {
        try {
          // Setting the promise makes answer ready, so the get below throws this error. If the
          // answer won the race, set_exception throws instead and get returns the answer's text.
          promise->set_exception(std::make_exception_ptr(std::runtime_error("Ping timed out")));
        } catch (const std::future_error&) {
          // The answer came in the meantime.
        }
      }
      return answer.get();
    });
  }
  return failedFuture<std::string>(std::logic_error("Transport is shutdown"));
}

void TransportMonitor::terminate() {
  logger_.log(foundation::log::level::trace, type_, "terminate called");
  // Repeated calls post a single request. The termination itself happens later, when the queue
  // delivers the message, so this returns without waiting for the partner.
  std::call_once(terminateOnce_, [this] { privateStartTerminateMessage(); });
}

void TransportMonitor::cancel() {
  logger_.log(foundation::log::level::trace, type_, "cancel called");
  // Has a flag of its own, so a cancel still gets through after terminate was called; Session
  // relies on this when the orderly termination takes too long.
  std::call_once(cancelOnce_, [this] { privateCancelMessage(); });
}

void TransportMonitor::privateStartTerminateMessage() {
  std::lock_guard lock(mutex_);
  privatePostToSelf(boost::make_shared<StartTerminationMessage>());
}

void TransportMonitor::privateCancelMessage() {
  std::lock_guard lock(mutex_);
  privatePostToSelf(boost::make_shared<CancelMessage>());
}

// Called with mutex_ held. Requests are dropped silently before registration and after
// privateTerminate has cleared initialized_.
void TransportMonitor::privatePostToSelf(const boost::shared_ptr<const exchange::Message>& message) {
  const auto exchangeApi = exchange_.lock();
  if (!exchangeApi || !initialized_.load(std::memory_order_acquire)) return;
  // Nothing may escape from here: an exception passing through call_once would leave its flag
  // unset and reach the caller of terminate or cancel.
  try {
    const exchange::Address own = privateOwnAddress(*exchangeApi);
    exchangeApi->submit(exchange::Envelope(message, exchange::Routing(own, own), 0));
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "TransportMonitor::privatePostToSelf(", type_, "): ", e.what());
  }
}

void TransportMonitor::privateSendTerminateMessage() {
  logger_.log(foundation::log::level::trace, "privateSendTerminateMessage");
  if (const auto exchangeApi = exchange_.lock()) {
    // The result is ignored: if the connection is dead, the announcement is lost and the
    // termination does not depend on it here.
    privateWriteToPartner(exchangeApi, boost::make_shared<TerminateMessage>());
  }
}

void TransportMonitor::privateShutdownCallback() {
  logger_.log(foundation::log::level::trace, "privateShutdownCallback");
  if (onTerminate_) onTerminate_();
}

// Ends the monitor in a fixed order: refuse new requests, end the stream, fail the open pings,
// remove the queue. A stream that fails or hangs is logged and does not stop the later steps.
void TransportMonitor::privateTerminate() {
  logger_.log(foundation::log::level::trace, "privateTerminate");
  privateSetState(terminating);
  // From here on ping answers "Transport is shutdown" and requests to the monitor itself are
  // dropped, so no new work arrives while the stream is ending.
  initialized_.store(false, std::memory_order_release);
  try {
    // The wait is bounded so that a partner that no longer reacts cannot keep the queue registered
    // for good.
    if (!waitBounded(stream_->terminate(), streamTerminationTimeout)) {
      logger_.log(foundation::log::level::error, "TransportMonitor::privateTerminate(", type_,
                  "): the stream did not end in time; going on without waiting for it");
    }
  } catch (const std::exception& e) {
    logger_.log(foundation::log::level::error, "TransportMonitor::privateTerminate(", type_,
                "): stream termination failed: ", e.what());
  }
  privateFailPendingPings();
  // Frees the queue name, which privateInit requires to be unused when a later monitor registers
  // under it.
  if (const auto exchangeApi = exchange_.lock()) exchangeApi->removeQueue(queueName());
  privateSetState(terminated);
}

namespace {

// Fails a ping's promise unless it holds its result already.
void failPing(std::promise<std::string>& promise, const std::exception_ptr& failure) {
  try {
    // Throws future_error when the promise is already satisfied, for instance by the timeout in
    // ping's deferred wait; the first result stands.
    promise.set_exception(failure);
  } catch (const std::future_error&) {
    // Answered or timed out already.
  }
}

}  // namespace

// Fails the pings whose deadline has been reached and keeps the others. With now at 100 s,
// deadlines of 99 s and 100 s fail, while one of 101 s stays.
void TransportMonitor::privateSweepPendingPings() {
  const auto now = std::chrono::steady_clock::now();
  for (auto entry = pendingPings_.begin(); entry != pendingPings_.end();) {
    if (entry->second.deadline > now) {
      ++entry;
      continue;
    }
    failPing(*entry->second.promise, std::make_exception_ptr(std::runtime_error("Ping timed out")));
    // erase returns the following entry, so the loop header has no increment; advancing an erased
    // iterator would be undefined.
    entry = pendingPings_.erase(entry);
  }
}

void TransportMonitor::privateFailPendingPings() {
  const auto failure = std::make_exception_ptr(std::logic_error("Transport is shutdown"));
  // One exception object serves all promises. Waiting callers are released now instead of sitting
  // out their timeouts.
  for (auto& [id, pending] : pendingPings_) failPing(*pending.promise, failure);
  pendingPings_.clear();
}

// Writes straight to the stream, not through the exchange. Standard exceptions become a false
// result, so a caller in the middle of a termination can carry on.
bool TransportMonitor::privateWriteToPartner(const boost::shared_ptr<exchange::ExchangeApi>& exchangeApi,
                                             const boost::shared_ptr<const exchange::Message>& message) {
  try {
    // The partner's address comes first in the routing and this monitor's own second.
    stream_->writeEnvelope(exchange::Envelope(
        message, exchange::Routing(privatePartnerAddress(*exchangeApi), privateOwnAddress(*exchangeApi)),
        message::MessageStream::errorStreamID));
    return true;
  } catch (const std::exception& e) {
    // A dead connection is noticed by the postal carrier; nothing more to do here.
    logger_.log(foundation::log::level::trace, "TransportMonitor::privateWriteToPartner(", type_, "): ", e.what());
    return false;
  }
}

std::string TransportMonitor::partnerQueueName() const {
  // An alias decides the name alone, so the exchange is not needed and an empty exchange name can
  // be passed.
  if (!alias_.empty()) return privatePartnerQueueName({});
  const auto exchangeApi = exchange_.lock();
  return privatePartnerQueueName(exchangeApi ? exchangeApi->getName() : std::string());
}

std::string TransportMonitor::privatePartnerQueueName(const std::string& localExchangeName) const {
  // Without an alias the partner's queue carries this side's exchange name: exchange "A" gives
  // "/TransportMonitor/A", while alias "x" gives "/TransportMonitor/x" whatever the exchange is
  // called.
  return queueNamePrefix + (alias_.empty() ? localExchangeName : alias_);
}

exchange::Address TransportMonitor::privateOwnAddress(const exchange::ExchangeApi& exchangeApi) const {
  return exchange::Address(exchangeApi.getName(), queueName());
}

exchange::Address TransportMonitor::privatePartnerAddress(const exchange::ExchangeApi& exchangeApi) const {
  // Combines the partner's exchange with a queue named after this side. For local exchange "A",
  // partner "B" and no alias, the address is "B" with "/TransportMonitor/A".
  return exchange::Address(partnerName_, privatePartnerQueueName(exchangeApi.getName()));
}

exchange::IDType TransportMonitor::transportID() const {
  // The IDs have their own mutex, so reading or setting them neither waits for mutex_ nor
  // deadlocks when the caller already holds it.
  std::lock_guard lock(idMutex_);
  return transportID_;
}

exchange::IDType TransportMonitor::partnerTransportID() const {
  std::lock_guard lock(idMutex_);
  return partnerTransportID_;
}

void TransportMonitor::privateSetTransportID(const exchange::IDType& id) {
  std::lock_guard lock(idMutex_);
  transportID_ = id;
}

void TransportMonitor::privateSetPartnerTransportID(const exchange::IDType& id) {
  std::lock_guard lock(idMutex_);
  partnerTransportID_ = id;
}

std::shared_ptr<message::MessageStream> TransportMonitor::messageStream() const {
  // A monitor without a stream yields an empty pointer, so callers must check the result.
  return stream_ ? stream_->messageStream() : std::shared_ptr<message::MessageStream>();
}

}  // namespace foundation::msg_svc::transport::layers::session
