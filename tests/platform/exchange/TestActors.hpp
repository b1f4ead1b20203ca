#pragma once
// Messages, an actor, carriers and a delivery helper shared by the exchange tests.

#include "platform/exchange/ActorMessage.hpp"
#include "platform/exchange/ActorMessageQueue.hpp"
#include "platform/exchange/BooleanReply.hpp"
#include "platform/exchange/DefaultExchange.hpp"
#include "platform/exchange/PostalCarrier.hpp"

#include <gtest/gtest.h>

#include <boost/smart_ptr/make_shared_object.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace exchange_test {

namespace ex = foundation::msg_svc::exchange;
using ReplyPtr = boost::shared_ptr<const ex::Reply>;

struct TestActor;

/// A numbered note from one sender.
struct Note : ex::ActorMessage<Note, TestActor> {
  Note(int sender, int sequence) : sender(sender), sequence(sequence) {}
  int sender;
  int sequence;

 protected:
  bool protectedEquals(const ex::Message& other) const override {
    const auto& note = static_cast<const Note&>(other);
    return sender == note.sender && sequence == note.sequence;
  }
};
/// Answered with BooleanReply(answer).
struct Ask : ex::ActorMessage<Ask, TestActor> {
  explicit Ask(bool answer) : answer(answer) {}
  bool answer;
};
/// Its handler throws std::runtime_error("handler failed").
struct Fail : ex::ActorMessage<Fail, TestActor> {};
/// Its handler answers nothing.
struct Silent : ex::ActorMessage<Silent, TestActor> {};
/// Its handler removes the actor's own queue.
struct Stop : ex::ActorMessage<Stop, TestActor> {};

/// Records what reaches it; every handler runs on the delivering thread only.
struct TestActor {
  boost::weak_ptr<ex::ExchangeApi> exchange;
  std::string queueName;
  std::vector<std::pair<int, int>> notes;
  std::vector<bool> noteIsLocal;
  int asks = 0;

  ReplyPtr operator()(const Note& note, const ex::Routing& routing) {
    notes.emplace_back(note.sender, note.sequence);
    noteIsLocal.push_back(routing.isLocal());
    return {};
  }
  ReplyPtr operator()(const Ask& ask, const ex::Routing&) {
    ++asks;
    return boost::make_shared<ex::BooleanReply>(ask.answer);
  }
  ReplyPtr operator()(const Fail&, const ex::Routing&) { throw std::runtime_error("handler failed"); }
  ReplyPtr operator()(const Silent&, const ex::Routing&) { return {}; }
  ReplyPtr operator()(const Stop&, const ex::Routing&) {
    if (auto e = exchange.lock()) e->removeQueue(queueName);
    return {};
  }
};

/// A message that is no actor message of TestActor.
struct Plain : ex::Message {};

/// A postal carrier that counts what the exchange does with it and can forward each envelope.
class TestCarrier : public ex::PostalCarrier {
 public:
  TestCarrier(std::string name, const boost::shared_ptr<ex::ExchangeApi>& exchange)
      : PostalCarrier(std::move(name), exchange, ex::IDType()) {}

  std::function<void(const ex::Envelope&)> onWrite;  // set before registration
  std::atomic<int> readLoops{0};
  std::atomic<int> terminations{0};
  std::atomic<int> writes{0};
  std::atomic<int> activeWrites{0};
  std::atomic<int> writesAfterTermination{0};
  std::atomic<int> activeWritesAtTermination{0};

  std::vector<ex::Envelope> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 protected:
  void privateTerminate() override {
    activeWritesAtTermination += activeWrites.load();
    ++terminations;
  }
  void privateWrite(const ex::Envelope& envelope) override {
    ++activeWrites;
    if (terminations.load() != 0) ++writesAfterTermination;
    if (onWrite) onWrite(envelope);
    {
      std::lock_guard lock(mutex_);
      written_.push_back(envelope);
    }
    ++writes;
    --activeWrites;
  }
  void privateReadLoop() override { ++readLoops; }

 private:
  std::mutex mutex_;
  std::vector<ex::Envelope> written_;
};

/// An actor queue registered under `name`, delivered on a thread of its own.
class RunningActor {
 public:
  RunningActor(const boost::shared_ptr<ex::DefaultExchange>& exchange, std::string name)
      : exchange_(exchange), name_(std::move(name)), actor_(boost::make_shared<TestActor>()) {
    actor_->exchange = exchange;
    actor_->queueName = name_;
    queue_ = boost::make_shared<ex::ActorMessageQueue<TestActor>>(exchange, actor_);
    registered_ = exchange->addQueue(name_, queue_);
    delivery_ = std::async(std::launch::async, [queue = queue_] { queue->deliverMessages(); });
  }
  ~RunningActor() {
    queue_->terminate();
    if (delivery_.valid()) delivery_.wait();
  }

  bool registered() const { return registered_; }
  ex::Address address() const { return ex::Address(exchange_->getName(), name_); }
  const boost::shared_ptr<ex::ActorMessageQueue<TestActor>>& queue() const { return queue_; }

  /// Posts Stop behind everything posted so far and waits (bounded) until delivery has ended;
  /// afterwards the actor may be read on the test's thread.
  TestActor& finish() {
    exchange_->send(boost::make_shared<Stop>(), address());
    return waitEnded();
  }
  /// Waits (bounded) until delivery has ended.
  TestActor& waitEnded() {
    if (delivery_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "delivery did not end";
      queue_->terminate();
      delivery_.wait();
    }
    return *actor_;
  }

 private:
  boost::shared_ptr<ex::DefaultExchange> exchange_;
  std::string name_;
  boost::shared_ptr<TestActor> actor_;
  boost::shared_ptr<ex::ActorMessageQueue<TestActor>> queue_;
  bool registered_ = false;
  std::future<void> delivery_;
};

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace exchange_test
