#include "platform/exchange/DefaultExchange.hpp"

#include "platform/exchange/MessageQueue.hpp"
#include "platform/exchange/PostalCarrier.hpp"

#include <boost/core/demangle.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include <condition_variable>
#include <random>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace foundation::msg_svc::exchange {

namespace level = foundation::log::level;

// One registered carrier. `inFlight` counts the writes that have begun (each one started while
// the slot was still registered); removal unregisters the slot first, so that no write begins
// afterwards, then waits for `inFlight` to reach 0 before it terminates the carrier. A slot that
// left the routes lets go of its carrier once no write is in flight (`release`): the threads that
// remember the slot keep only the slot itself.
struct DefaultExchange::CarrierSlot {
  explicit CarrierSlot(boost::shared_ptr<PostalCarrier> c) : carrier(std::move(c)) {}

  // Set while registered; read by writes only after they counted themselves in flight and found
  // the routes unchanged.
  boost::shared_ptr<PostalCarrier> carrier;
  std::atomic<unsigned> inFlight{0};
  std::atomic<bool> removing{false};
  std::mutex mutex;
  std::condition_variable idle;

  void endWrite() {
    // Both sides use sequentially consistent operations: either the writer sees `removing`, or
    // the remover sees the count after this decrement.
    if (inFlight.fetch_sub(1) == 1 && removing.load()) {
      std::lock_guard lock(mutex);
      idle.notify_all();
    }
  }

  void waitIdle() {
    removing.store(true);
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return inFlight.load() == 0; });
  }

  // After waitIdle (or with the exchange going, when no write can be under way).
  void release() { carrier.reset(); }
};

// The route a thread found last in an exchange: the exchange's serial, the routes' generation
// when it was found, the name and the target, held weakly so that it never keeps a removed queue
// or carrier alive.
template <class Target>
struct DefaultExchange::LastRoute {
  std::uint64_t exchange = 0;  // 0: none (serials start at 1)
  std::uint64_t generation = 0;
  std::string name;
  Target target;
  // A carrier write through the remembered slot is under way on this thread: a write it makes
  // meanwhile (a drop's reply handler may submit) neither uses nor replaces the slot.
  bool inUse = false;

  bool matches(std::uint64_t serial, const std::string& wanted) const { return exchange == serial && name == wanted; }
  // The name first: a copy that throws leaves the remembered route as it was.
  void remember(std::uint64_t serial, std::uint64_t routes, const std::string& found, Target&& weak) {
    if (name != found) name = found;
    exchange = serial;
    generation = routes;
    target = std::move(weak);
  }
};

namespace {

std::atomic<std::uint64_t> exchangeSerials{0};

std::int64_t makeIDPrefix() {
  // Distinct for every exchange of the process, and unlikely to repeat across processes.
  static std::atomic<std::uint32_t> exchanges{0};
  std::random_device device;
  const std::uint64_t random = (static_cast<std::uint64_t>(device()) & 0x7fffffffu) << 32;
  return static_cast<std::int64_t>(random | exchanges.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

boost::shared_ptr<DefaultExchange> DefaultExchange::create(std::string name) {
  if (name.empty()) throw std::invalid_argument("Exchange name must not be empty");
  return boost::shared_ptr<DefaultExchange>(new DefaultExchange(std::move(name)));
}

DefaultExchange::DefaultExchange(std::string name)
    : name_(std::move(name)),
      idPrefix_(makeIDPrefix()),
      logger_("foundation::msg_svc::exchange::DefaultExchange"),
      serial_(exchangeSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}

DefaultExchange::~DefaultExchange() {
  // Queues still registered end their deliveries; carriers are only released (terminating them
  // may block, and the process may be ending), also by the slots that threads still remember.
  // Pending requests end with a broken promise.
  for (auto& [name, queue] : queues_) queue->terminate();
  for (auto& [name, slot] : carriers_) slot->release();
}

bool DefaultExchange::addQueue(const std::string& name, const boost::shared_ptr<MessageQueue>& queue) {
  if (!queue) throw std::invalid_argument("Queue must not be null");
  bool added = false;
  {
    std::unique_lock lock(routesMutex_);
    added = queues_.emplace(name, queue).second;
    if (added) routesGeneration_.fetch_add(1);
  }
  logger_.log(level::trace, "DefaultExchange::addQueue(", name, "): ", added ? "added" : "name taken");
  return added;
}

bool DefaultExchange::removeQueue(const std::string& name) {
  boost::shared_ptr<MessageQueue> queue;
  {
    std::unique_lock lock(routesMutex_);
    const auto it = queues_.find(name);
    if (it == queues_.end()) return false;
    queue = std::move(it->second);
    queues_.erase(it);
    routesGeneration_.fetch_add(1);
  }
  logger_.log(level::trace, "DefaultExchange::removeQueue(", name, ")");
  queue->terminate();
  return true;
}

void DefaultExchange::submit(const Envelope& envelope) { privateSubmit(envelope); }

void DefaultExchange::submitOwned(Envelope&& envelope) { privateSubmit(std::move(envelope)); }

template <class E>
void DefaultExchange::privateSubmit(E&& envelope) {
  if (!envelope.getMessage()) {
    recordDrop(envelope, "Envelope without message");
    return;
  }
  const Address& destination = envelope.getRouting().getDestination();
  if (destination.getExchangeName() == name_) {
    const bool toReplies = destination.getQueueName() == replyQueueName;
    if (toReplies && privateCompleteReply(envelope)) return;
    const boost::shared_ptr<MessageQueue> queue = privateFindQueue(destination.getQueueName());
    if (queue) {
      if constexpr (std::is_same_v<E, Envelope>) {
        queue->submitOwned(std::move(envelope));
      } else {
        queue->submit(envelope);
      }
    } else if (toReplies) {
      recordDrop(envelope, "No pending request " + envelope.getRouting().getID().toString() + " for the reply");
    } else {
      privateDropNoQueue(envelope);
    }
    return;
  }
  LastRoute<std::shared_ptr<CarrierSlot>>& last = privateLastCarrier();
  std::shared_ptr<CarrierSlot> held;
  CarrierSlot* const slot = privateBeginCarrierWrite(last, destination.getExchangeName(), held);
  if (slot == nullptr) {
    recordDrop(envelope, "No postal carrier for exchange " + destination.getExchangeName());
    return;
  }
  privateWrite(last, *slot, envelope);
}

void DefaultExchange::privateDropNoQueue(const Envelope& envelope) {
  const Address& destination = envelope.getRouting().getDestination();
  recordDrop(envelope, "No queue named " + destination.getQueueName() + " in exchange " + name_);
}

const std::string* DefaultExchange::privateRunQueueName(const Envelope& envelope) const {
  if (!envelope.getMessage()) return nullptr;
  const Address& destination = envelope.getRouting().getDestination();
  if (destination.getExchangeName() != name_ || destination.getQueueName() == replyQueueName) return nullptr;
  return &destination.getQueueName();
}

void DefaultExchange::submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused) {
  const auto submitAlone = [this](Envelope&& envelope) { privateSubmit(std::move(envelope)); };
  std::size_t next = 0;
  while (next < envelopes.size()) {
    const std::string* queueName = privateRunQueueName(envelopes[next]);
    if (queueName == nullptr) {
      submitEachOwned(envelopes.subspan(next, 1), refused, submitAlone);
      ++next;
      continue;
    }
    // The envelopes in a row for the same queue; the names are compared before any of them is
    // handed on (and moved from).
    std::size_t end = next + 1;
    while (end < envelopes.size()) {
      const std::string* name = privateRunQueueName(envelopes[end]);
      if (name == nullptr || *name != *queueName) break;
      ++end;
    }
    const std::span<Envelope> run = envelopes.subspan(next, end - next);
    next = end;
    const boost::shared_ptr<MessageQueue> queue = privateFindQueue(*queueName);
    if (!queue) {
      for (const Envelope& envelope : run) privateDropNoQueue(envelope);
      continue;
    }
    // What escapes one queue's run (no memory for it, say) is that run's refusal: the runs for
    // the queues after it go on.
    try {
      queue->submitOwnedRun(run, refused);
    } catch (const std::exception& e) {
      refused(run.front(), e);
    } catch (...) {
      refused(run.front(), std::runtime_error("unknown exception"));
    }
  }
}

boost::shared_ptr<MessageQueue> DefaultExchange::privateFindQueue(const std::string& name) {
  [[gnu::tls_model("initial-exec")]] thread_local LastRoute<boost::weak_ptr<MessageQueue>> last;
  if (last.matches(serial_, name) && routesGeneration_.load() == last.generation) {
    if (auto queue = last.target.lock()) return queue;
  }
  boost::shared_ptr<MessageQueue> queue;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(routesMutex_);
    const auto it = queues_.find(name);
    if (it != queues_.end()) queue = it->second;
    generation = routesGeneration_.load();
  }
  if (queue) last.remember(serial_, generation, name, queue);
  return queue;
}

DefaultExchange::LastRoute<std::shared_ptr<DefaultExchange::CarrierSlot>>& DefaultExchange::privateLastCarrier() {
  // The slot is held, not its carrier (which a removal releases): the slot stays valid to count
  // a write in, and the check after the count tells whether it is still registered.
  [[gnu::tls_model("initial-exec")]] thread_local LastRoute<std::shared_ptr<CarrierSlot>> last;
  return last;
}

DefaultExchange::CarrierSlot* DefaultExchange::privateBeginCarrierWrite(LastRoute<std::shared_ptr<CarrierSlot>>& last,
                                                                       const std::string& name,
                                                                       std::shared_ptr<CarrierSlot>& held) {
  if (!last.inUse && last.matches(serial_, name)) {
    CarrierSlot* const slot = last.target.get();
    // Counted first, then checked: a removal that bumped the generation after this load waits
    // for this write (both sequentially consistent).
    slot->inFlight.fetch_add(1);
    if (routesGeneration_.load() == last.generation) return slot;
    slot->endWrite();
  }
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(routesMutex_);
    const auto it = carriers_.find(name);
    if (it != carriers_.end()) {
      held = it->second;
      held->inFlight.fetch_add(1);
    }
    generation = routesGeneration_.load();
  }
  if (!held) return nullptr;
  CarrierSlot* const slot = held.get();
  if (!last.inUse) {
    try {
      last.remember(serial_, generation, name, std::move(held));
    } catch (...) {
      // Counted in flight above: a removal must not wait for a write that never comes.
      slot->endWrite();
      throw;
    }
  }
  return slot;
}

void DefaultExchange::privateWrite(LastRoute<std::shared_ptr<CarrierSlot>>& last, CarrierSlot& slot,
                                   const Envelope& envelope) {
  struct EndWrite {
    CarrierSlot& slot;
    LastRoute<std::shared_ptr<CarrierSlot>>& last;
    const bool wasInUse;
    ~EndWrite() {
      last.inUse = wasInUse;
      slot.endWrite();
    }
  } endWrite{slot, last, last.inUse};
  last.inUse = true;
  std::string failure;
  try {
    slot.carrier->privateWrite(envelope);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  recordDrop(envelope, "Postal carrier for exchange " + slot.carrier->getName() + " failed: " + failure);
}

IDType DefaultExchange::addPostalCarrier(const boost::shared_ptr<PostalCarrier>& carrier) {
  if (!carrier) throw std::invalid_argument("Postal carrier must not be null");
  const std::string& name = carrier->getName();
  if (name.empty()) throw std::invalid_argument("Postal carrier name must not be empty");
  const IDType id = privateNextID();
  {
    std::unique_lock lock(routesMutex_);
    if (name == name_ || carriers_.count(name) != 0) {
      throw std::logic_error("Postal carrier already registered for exchange " + name);
    }
    carrier->id_ = id;
    carriers_.emplace(name, std::make_shared<CarrierSlot>(carrier));
    carrierNames_.emplace(id, name);
    routesGeneration_.fetch_add(1);
  }
  logger_.log(level::trace, "DefaultExchange::addPostalCarrier(", name, "): ", id);
  try {
    carrier->privateReadLoop();
  } catch (...) {
    if (auto slot = privateUnregister(id)) {
      slot->waitIdle();
      slot->release();
    }
    throw;
  }
  return id;
}

bool DefaultExchange::removePostalCarrier(const IDType& id) {
  const auto slot = privateUnregister(id);
  if (!slot) return false;
  logger_.log(level::trace, "DefaultExchange::removePostalCarrier(", slot->carrier->getName(), "): ", id);
  slot->waitIdle();
  try {
    slot->carrier->privateTerminate();
  } catch (const std::exception& e) {
    logger_.log(level::error, "DefaultExchange::removePostalCarrier(", slot->carrier->getName(),
                "): terminate failed: ", e.what());
  }
  slot->release();
  return true;
}

std::shared_ptr<DefaultExchange::CarrierSlot> DefaultExchange::privateUnregister(const IDType& id) {
  std::unique_lock lock(routesMutex_);
  const auto named = carrierNames_.find(id);
  if (named == carrierNames_.end()) return {};
  const auto it = carriers_.find(named->second);
  std::shared_ptr<CarrierSlot> slot = std::move(it->second);
  carriers_.erase(it);
  carrierNames_.erase(named);
  routesGeneration_.fetch_add(1);
  return slot;
}

IDType DefaultExchange::addPendingReply(ReplyHandler handler) {
  const IDType id = privateNextID();
  std::lock_guard lock(pendingMutex_);
  pending_.emplace(id, std::move(handler));
  return id;
}

bool DefaultExchange::removePendingReply(const IDType& id) {
  std::lock_guard lock(pendingMutex_);
  return pending_.erase(id) != 0;
}

ExchangeApi::ReplyHandler DefaultExchange::privateTakePending(const IDType& id) {
  std::lock_guard lock(pendingMutex_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return {};
  ReplyHandler handler = std::move(it->second);
  pending_.erase(it);
  return handler;
}

bool DefaultExchange::failPendingReply(const IDType& id, std::exception_ptr failure) {
  const ReplyHandler handler = privateTakePending(id);
  if (!handler) return false;
  handler({}, std::move(failure));
  return true;
}

bool DefaultExchange::privateCompleteReply(const Envelope& envelope) {
  const Routing& routing = envelope.getRouting();
  if (routing.getRequestReply()) return false;
  auto reply = boost::dynamic_pointer_cast<const Reply>(envelope.getMessage());
  if (!reply) return false;
  const ReplyHandler handler = privateTakePending(routing.getID());
  if (!handler) return false;
  handler(reply, {});
  return true;
}

std::size_t DefaultExchange::pendingReplyCount() const {
  std::lock_guard lock(pendingMutex_);
  return pending_.size();
}

void DefaultExchange::recordDrop(const Envelope& envelope, const std::string& reason) {
  const Routing& routing = envelope.getRouting();
  std::ostringstream text;
  text << reason << "; envelope dropped: ";
  const auto& message = envelope.getMessage();
  if (message) {
    const auto& object = *message;
    text << boost::core::demangle(typeid(object).name());
  } else {
    text << "null message";
  }
  text << ' ' << routing;
  std::string record = text.str();
  logger_.write(level::error, record);
  droppedCount_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(dropMutex_);
    dropRecords_.push_back(record);
    if (dropRecords_.size() > maxDropRecords) dropRecords_.pop_front();
  }
  const Address& source = routing.getSource();
  if (routing.getRequestReply() && source.getExchangeName() == name_ && source.getQueueName() == replyQueueName) {
    failPendingReply(routing.getID(), std::make_exception_ptr(std::runtime_error(record)));
  }
}

std::vector<std::string> DefaultExchange::dropRecords() const {
  std::lock_guard lock(dropMutex_);
  return {dropRecords_.begin(), dropRecords_.end()};
}

IDType DefaultExchange::privateNextID() { return IDType(idPrefix_, nextID_.fetch_add(1, std::memory_order_relaxed)); }

}  // namespace foundation::msg_svc::exchange
