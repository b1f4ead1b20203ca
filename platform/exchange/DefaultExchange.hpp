#pragma once
// The exchange of this library (see ExchangeApi for the routing rules). It can be created on its
// own, so that a test starts from a clean state; `ExchangeApi::instance()` is one of them.
//
// Ownership: the exchange holds its registered queues and postal carriers; queues and carriers
// hold it weakly. Destroying the exchange terminates the queues still registered (their
// `deliverMessages` returns) and releases the carriers without terminating them; pending
// requests then end with a broken promise.
//
// Drop records: every envelope that finds no route is logged at the error level of the channel
// "foundation::msg_svc::exchange::DefaultExchange", counted, and its record text kept among the
// last `maxDropRecords`, which `dropRecords` returns (oldest first).
//
// Runs (`submitOwnedRun`): the envelopes of a run that go to one queue one after the other are
// found their queue once and handed to it in one call; the others go alone, as `submitOwned`.
//
// Hot path: `submit` takes one shared (reader) lock to find the queue or carrier, copies its
// pointer and calls it after unlocking; nothing is allocated by the exchange itself. Each thread
// also remembers the last queue and the last carrier it found (by name, with the routes'
// generation at the time; the queue weakly, the carrier's slot, which lets go of its carrier
// once removed, strongly): a submit to the same name while no route changed takes neither the
// lock nor a map lookup, and a carrier write then costs two atomic operations (its count in
// flight). A route change bumps the generation, so that no remembered route is used after its
// removal began (a carrier write counts itself in flight before it checks the generation; see
// CarrierSlot).
//
// Thread safety: every member may be called from any thread, also concurrently.

#include "platform/exchange/ExchangeApi.hpp"
#include "platform/log/Logger.hpp"

#include <boost/smart_ptr/enable_shared_from_this.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace foundation::msg_svc::exchange {

class DefaultExchange : public ExchangeApi, public boost::enable_shared_from_this<DefaultExchange> {
 public:
  static constexpr std::size_t maxDropRecords = 64;

  /// A new exchange named `name` (not empty, else std::invalid_argument).
  static boost::shared_ptr<DefaultExchange> create(std::string name);

  ~DefaultExchange() override;

  const std::string& getName() const override { return name_; }
  bool addQueue(const std::string& name, const boost::shared_ptr<MessageQueue>& queue) override;
  bool removeQueue(const std::string& name) override;
  void submit(const Envelope& envelope) override;
  /// The same; a destination queue is handed the envelope with `MessageQueue::submitOwned`.
  void submitOwned(Envelope&& envelope) override;
  /// The same for each envelope of the run; the envelopes in a row for one queue of this
  /// exchange are handed to it together (`MessageQueue::submitOwnedRun`), after one lookup.
  void submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused) override;
  IDType addPostalCarrier(const boost::shared_ptr<PostalCarrier>& carrier) override;
  bool removePostalCarrier(const IDType& id) override;
  IDType addPendingReply(ReplyHandler handler) override;
  bool removePendingReply(const IDType& id) override;
  bool failPendingReply(const IDType& id, std::exception_ptr failure) override;

  /// Records a dropped envelope (also used by a queue that was terminated under a submitter);
  /// a request of this exchange among them fails with std::runtime_error(reason).
  void recordDrop(const Envelope& envelope, const std::string& reason);
  /// How many envelopes were dropped so far.
  std::uint64_t droppedCount() const { return droppedCount_.load(std::memory_order_relaxed); }
  /// The texts of the last drops, oldest first.
  std::vector<std::string> dropRecords() const;
  /// Requests waiting for their reply.
  std::size_t pendingReplyCount() const;

 private:
  explicit DefaultExchange(std::string name);

  struct CarrierSlot;
  template <class Target>
  struct LastRoute;

  boost::shared_ptr<MessageQueue> privateFindQueue(const std::string& name);
  // `submit` of a shared (const Envelope&) or given up (Envelope&&) envelope.
  template <class E>
  void privateSubmit(E&& envelope);
  // The name of the queue of this exchange that `envelope` goes to as one of a run; null when
  // it takes another route (no message, a reply, another exchange).
  const std::string* privateRunQueueName(const Envelope& envelope) const;
  void privateDropNoQueue(const Envelope& envelope);
  // The calling thread's remembered carrier slot.
  static LastRoute<std::shared_ptr<CarrierSlot>>& privateLastCarrier();
  // The slot of the carrier for `name` with this write counted in flight, null when there is
  // none. The slot stays valid until privateWrite returns: the thread's remembered route (`last`,
  // privateLastCarrier) holds it, or else `held`.
  CarrierSlot* privateBeginCarrierWrite(LastRoute<std::shared_ptr<CarrierSlot>>& last, const std::string& name,
                                        std::shared_ptr<CarrierSlot>& held);

  IDType privateNextID();
  void privateWrite(LastRoute<std::shared_ptr<CarrierSlot>>& last, CarrierSlot& slot, const Envelope& envelope);
  std::shared_ptr<CarrierSlot> privateUnregister(const IDType& id);
  ReplyHandler privateTakePending(const IDType& id);
  bool privateCompleteReply(const Envelope& envelope);

  const std::string name_;
  const std::int64_t idPrefix_;
  std::atomic<std::int64_t> nextID_{1};
  foundation::log::Logger logger_;

  // Distinct for every exchange object of the process (a thread's remembered routes name it).
  const std::uint64_t serial_;
  mutable std::shared_mutex routesMutex_;  // queues_, carriers_, carrierNames_
  // Bumped under the unique lock by every change of queues_ or carriers_.
  std::atomic<std::uint64_t> routesGeneration_{1};
  std::unordered_map<std::string, boost::shared_ptr<MessageQueue>> queues_;
  std::unordered_map<std::string, std::shared_ptr<CarrierSlot>> carriers_;
  std::unordered_map<IDType, std::string> carrierNames_;

  mutable std::mutex pendingMutex_;
  std::unordered_map<IDType, ReplyHandler> pending_;

  std::atomic<std::uint64_t> droppedCount_{0};
  mutable std::mutex dropMutex_;
  std::deque<std::string> dropRecords_;
};

}  // namespace foundation::msg_svc::exchange
