/*
 * Drives the message exchange end to end: envelopes pair a message with a routing, are submitted,
 * and are followed to a local queue, to a postal carrier or into the drop records. Most tests use
 * a fixture whose exchange is named "local", so an address with that exchange name means a queue
 * here, while another name needs a carrier. Actors deliver on a thread of their own, so a test
 * calls finish() or waits for a future before it reads what an actor saw. Waits for replies are
 * bounded at 30 seconds, so a lost reply fails the test instead of hanging it.
 */
#include "platform/exchange/DefaultExchange.hpp"

#include "platform/exchange/ExchangeApi.hpp"
#include "platform/exchange/TraceableObjectSerializerLogger.hpp"
#include "platform/exchange/UnexpectedMessage.hpp"
#include "platform/log/LogConfig.hpp"
#include "platform/log/LogLevel.hpp"
#include "tests/platform/exchange/TestActors.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace exchange_test;
namespace level = foundation::log::level;

namespace {

// Returns the message as a pointer to the const base class, ready to go into an envelope. The
// tests tell notes apart by the sequence number.
boost::shared_ptr<const ex::Message> note(int sender, int sequence) { return boost::make_shared<Note>(sender, sequence); }

/// Collects the records of the diagnostic logger while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink captures this, so the object must stay where it is for as long as the sink is
    // installed; the mutex member already rules out copying and moving.
    foundation::log::LogConfig::setSink([this](unsigned, std::string_view channel, std::string_view text) {
      // Records may come from an actor's delivering thread while the test thread reads, so both
      // sides take the lock.
      std::lock_guard lock(mutex_);
      records_.push_back(std::string(channel) + ": " + std::string(text));
    });
  }
  // The body of a destructor runs before the members are destroyed, so the sink is reset while the
  // mutex and the vector still exist.
  ~CapturedLog() { foundation::log::LogConfig::reset(); }
  // Hands out a copy made under the lock, so the caller can walk through it while other threads go
  // on logging.
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Searches one snapshot taken by records(); a record that arrives during the search is not seen.
  bool contains(const std::string& part) {
    for (const auto& record : records()) {
      if (record.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// GoogleTest builds a new fixture for each test, so the drop and pending counters start at zero
// and no queue or carrier is left from an earlier test. The pointer is not const, which lets a
// test reset it to destroy the exchange early.
class ExchangeTest : public ::testing::Test {
 protected:
  boost::shared_ptr<ex::DefaultExchange> exchange = ex::DefaultExchange::create("local");
};

}  // namespace

TEST(IDTypeTest, PrintsBothWordsInHexadecimalAndComparesByBothWords) {
  // Both words print in hexadecimal: 26 becomes 0x1a, while a zero word prints as a bare 0 without
  // the prefix.
  EXPECT_EQ(ex::IDType(26, 0).toString(), "0x1a 0");
  // A negative word prints as its 64-bit pattern, so -1 gives sixteen f digits rather than a minus
  // sign.
  EXPECT_EQ(ex::IDType(-1, 255).toString(), "0xffffffffffffffff 0xff");
  EXPECT_EQ(ex::IDType().toString(), "0 0");
  std::ostringstream os;
  os << ex::IDType(1, 2);
  EXPECT_EQ(os.str(), "0x1 0x2");
  EXPECT_TRUE(ex::IDType().isNull());
  EXPECT_EQ(ex::IDType(0, 0), ex::IDType());
  EXPECT_NE(ex::IDType(1, 2), ex::IDType(2, 1));
  // One non-zero word is enough for an ID to count as set; both must be zero for a null ID.
  EXPECT_FALSE(ex::IDType(0, 1).isNull());
}

TEST(RoutingTest, ConstructorsAndBindingKeepTheFields) {
  const ex::Address dst("exA", "q1");
  const ex::Address src("exB", "q2");
  // The two-argument constructor takes the destination first and leaves the rest at its defaults:
  // a null ID, no reply wanted, not bound to an exchange.
  const ex::Routing plain(dst, src);
  EXPECT_EQ(plain.getDestination(), dst);
  EXPECT_EQ(plain.getSource(), src);
  EXPECT_TRUE(plain.getID().isNull());
  EXPECT_FALSE(plain.getRequestReply());
  EXPECT_FALSE(plain.isBound());

  const ex::Routing request(dst, src, ex::IDType(3, 4), true);
  auto exchange = ex::DefaultExchange::create("exB");
  const ex::Routing bound(request, exchange);
  EXPECT_TRUE(bound.isBound());
  // The binding is no part of equality: request was made without an exchange and still equals its
  // bound copy.
  EXPECT_EQ(bound, request);
  EXPECT_EQ(bound.getID(), ex::IDType(3, 4));
  EXPECT_TRUE(bound.getRequestReply());
  // Source exchange exB is the bound exchange: posted here.
  EXPECT_TRUE(bound.isLocal());
  // The arguments are swapped here, so the source is exA. That differs from the bound exchange
  // exB, and the routing is not local.
  EXPECT_FALSE(ex::Routing(ex::Routing(src, dst), exchange).isLocal());
  // The last reference from this test goes. The routing must not keep the exchange alive, or
  // isLocal() would still answer true on the next line.
  exchange.reset();
  EXPECT_FALSE(bound.isLocal());

  std::ostringstream os;
  os << request;
  // The text puts the source before the destination, the reverse of the constructor's order, so
  // that it reads in the direction of travel.
  EXPECT_EQ(os.str(), "(exB, q2) -> (exA, q1) id 0x3 0x4 requestReply");
}

TEST(EnvelopeTest, SharedRoutingIsTakenAsItIsAndNeverNull) {
  const auto routing = std::make_shared<const ex::Routing>(ex::Address("exA", "q1"), ex::Address("exB", "q2"));
  const ex::Envelope envelope(note(0, 1), routing, 9);
  // Compares addresses, not values: the envelope and its copy must share the one routing object
  // instead of each copying it.
  EXPECT_EQ(&envelope.getRouting(), routing.get());
  EXPECT_EQ(envelope.getStreamID(), 9u);
  const ex::Envelope copy(envelope);
  EXPECT_EQ(&copy.getRouting(), routing.get());
  try {
    // getRouting() returns a reference, which has no way to say "none", so a null pointer has to
    // be turned away at construction.
    ex::Envelope(note(0, 1), std::shared_ptr<const ex::Routing>());
    ADD_FAILURE() << "no exception for a null routing";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Null routing");
  }
}

// Routings made by value reuse the block their thread released last; envelopes that die on
// another thread than the one that made them, and threads that end holding a kept block, must
// leave every routing intact.
TEST(EnvelopeTest, RoutingsMadeByValueStayIntactWhenTheirBlocksAreReused) {
  constexpr int rounds = 2000;
  // Each n gives different names, ID words and reply flag, so fields left over from an earlier
  // routing in a reused block would make the comparison fail. The exchange names are longer than
  // the usual std::string implementations store in place, so they bring heap memory into the test
  // as well.
  const auto routingOf = [](int n) {
    return ex::Routing(ex::Address("exchange-with-a-long-name-" + std::to_string(n), "q" + std::to_string(n)),
                       ex::Address("source-exchange-long-name", "r"), ex::IDType(n, -n), n % 2 == 0);
  };
  std::mutex mutex;
  std::vector<ex::Envelope> handedOver;
  std::thread maker([&] {
    for (int n = 0; n < rounds; ++n) {
      ex::Envelope own(note(0, 1), routingOf(n));
      ASSERT_EQ(own.getRouting(), routingOf(n));
      const ex::Envelope copy(own);  // shares the routing
      ASSERT_EQ(&copy.getRouting(), &own.getRouting());
      // Hands over the envelopes with n = 0, 3, ..., 1998, which is 667 of the 2000. The local
      // copy still shares the routing when own is moved away, so the last reference may be dropped
      // on either thread.
      if (n % 3 == 0) {
        std::lock_guard lock(mutex);
        handedOver.push_back(std::move(own));
      }
    }
  });
  for (int n = 0; n < rounds; ++n) {
    // Uses negative numbers where the maker thread uses positive ones, so a routing mixed up
    // between the two threads would show as unequal (0 is the one value they share).
    const ex::Envelope own(note(0, 1), routingOf(-n));
    ASSERT_EQ(own.getRouting(), routingOf(-n));
    std::vector<ex::Envelope> taken;
    {
      std::lock_guard lock(mutex);
      // The lock is held just for the swap. The envelopes are then destroyed outside it, so the
      // maker is not held up while this thread releases them.
      taken.swap(handedOver);
    }
    taken.clear();  // released here, made on the other thread
  }
  maker.join();
  // After the join no lock is needed. What is left here was handed over after the last swap, and
  // its routings have to outlive the thread that made them.
  for (std::size_t i = 0; i < handedOver.size(); ++i) {
    EXPECT_EQ(handedOver[i].getRouting().getSource().getExchangeName(), "source-exchange-long-name");
  }
}

TEST(MessageTest, EqualityNeedsTheSameClassAndEqualFields) {
  EXPECT_EQ(Note(1, 2), Note(1, 2));
  EXPECT_NE(Note(1, 2), Note(1, 3));
  EXPECT_EQ(ex::BooleanReply(true), ex::BooleanReply(true));
  EXPECT_NE(ex::BooleanReply(true), ex::BooleanReply(false));
  // The casts make both sides the plain base type, so the comparison has to tell the two apart by
  // their dynamic class.
  EXPECT_NE(static_cast<const ex::Message&>(Fail()), static_cast<const ex::Message&>(Silent()));
  EXPECT_EQ(Silent(), Silent());
}

TEST(MessageTest, TextFormsNameTheClassAndTheEnvelope) {
  ex::BooleanReply reply(true);
  reply.setLogID("L7");
  std::ostringstream os;
  reply.toString(os, 2);
  // The second argument of toString is the indent, here two spaces. The log ID stands between the
  // class name and the message's own fields.
  EXPECT_EQ(os.str(), "  foundation::msg_svc::exchange::BooleanReply logID=L7 true");

  const ex::Envelope envelope(boost::make_shared<Silent>(), ex::Routing(ex::Address("a", "q"), ex::Address("b", "r")), 2);
  std::ostringstream text;
  envelope.toString(text, 0);
  // The message goes on a line of its own, indented two more than the envelope. Silent has no log
  // ID set, so none is printed.
  EXPECT_EQ(text.str(), "Envelope streamID=2 (b, r) -> (a, q) id 0 0\n  exchange_test::Silent");
  // Unlike a null routing, a null message is accepted by the constructor, so printing has to cope
  // with it.
  const ex::Envelope empty({}, ex::Routing());
  std::ostringstream none;
  none << empty;
  EXPECT_NE(none.str().find("null message"), std::string::npos);
}

TEST(BooleanReplyTest, AssignToPromiseSetsTheFlagOrAFailure) {
  std::promise<bool> yes;
  ex::BooleanReply::assignToPromise(yes, boost::make_shared<ex::BooleanReply>(true));
  EXPECT_TRUE(yes.get_future().get());
  std::promise<bool> wrong;
  auto wrongFuture = wrong.get_future();
  // A null reply is no BooleanReply. The promise then gets an exception instead of staying unset,
  // which would leave the requester waiting.
  ex::BooleanReply::assignToPromise(wrong, {});
  EXPECT_THROW(wrongFuture.get(), std::logic_error);
}

TEST(ProcessExchangeTest, NameIsFixedOnceTheExchangeExists) {
  // The default name holds a colon and the process ID, so two processes running at once on a host
  // get different default names.
  EXPECT_NE(ex::ExchangeApi::defaultName().find(":" + std::to_string(::getpid())), std::string::npos);
  EXPECT_THROW(ex::ExchangeApi::setName(""), std::invalid_argument);

  // From here on the process has an exchange and its name is settled: setting the same name again
  // is accepted, another one throws. This state belongs to the process, not to the test.
  auto fresh = ex::ExchangeApi::resetInstance("process-one");
  EXPECT_EQ(ex::ExchangeApi::instance(), fresh);
  EXPECT_EQ(ex::ExchangeApi::defaultInstance(), fresh);
  EXPECT_EQ(ex::ExchangeApi::instance()->getName(), "process-one");
  EXPECT_NO_THROW(ex::ExchangeApi::setName("process-one"));
  EXPECT_THROW(ex::ExchangeApi::setName("process-two"), std::logic_error);

  // An unbound routing tells local envelopes by the process's exchange.
  EXPECT_TRUE(ex::Routing(ex::Address("x", "q"), ex::Address("process-one", "p")).isLocal());
  EXPECT_FALSE(ex::Routing(ex::Address("x", "q"), ex::Address("elsewhere", "p")).isLocal());

  // Without an argument the name is kept and just the object is replaced. fresh still holds the
  // old exchange, so the new one cannot get the same address by chance and the inequality below
  // means something.
  auto again = ex::ExchangeApi::resetInstance();
  EXPECT_NE(again, fresh);
  EXPECT_EQ(again->getName(), "process-one");
}

TEST_F(ExchangeTest, EnvelopeReachesLocalQueueInArrivalOrder) {
  RunningActor actor(exchange, "actor");
  ASSERT_TRUE(actor.registered());
  // The actor's address serves as both destination and source. Its exchange name is "local", which
  // is why the notes count as posted here.
  for (int i = 0; i < 100; ++i) exchange->submit(ex::Envelope(note(0, i), ex::Routing(actor.address(), actor.address())));
  // The notes are collected on the delivering thread, so they are read after finish() and not
  // right after the submits.
  auto& state = actor.finish();
  ASSERT_EQ(state.notes.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(state.notes[i].second, i);
  // Posted in this process.
  EXPECT_TRUE(state.noteIsLocal.front());
  EXPECT_EQ(exchange->droppedCount(), 0u);
}

TEST_F(ExchangeTest, EnvelopeFromAnotherExchangeIsNotLocal) {
  RunningActor actor(exchange, "actor");
  // Locality comes from the source address alone: this envelope is submitted in the same process
  // but names the exchange "remote" as its source.
  exchange->submit(ex::Envelope(note(1, 1), ex::Routing(actor.address(), ex::Address("remote", "q"))));
  auto& state = actor.finish();
  ASSERT_EQ(state.noteIsLocal.size(), 1u);
  EXPECT_FALSE(state.noteIsLocal.front());
}

TEST_F(ExchangeTest, QueueNameCanBeRegisteredOnce) {
  RunningActor first(exchange, "actor");
  RunningActor second(exchange, "actor");
  EXPECT_TRUE(first.registered());
  EXPECT_FALSE(second.registered());
  // A null queue is an error of the caller and throws, whereas a name already taken is reported
  // through the result.
  EXPECT_THROW(exchange->addQueue("null", {}), std::invalid_argument);
  EXPECT_TRUE(exchange->removeQueue("actor"));
  EXPECT_FALSE(exchange->removeQueue("actor"));
  // The name is free again.
  RunningActor third(exchange, "actor");
  EXPECT_TRUE(third.registered());
}

TEST_F(ExchangeTest, SendBooleanReplyIsAnsweredByTheActor) {
  RunningActor actor(exchange, "actor");
  // Two requests are under way before either is waited for, so each reply has to find its own
  // request. send with BooleanReply gives a future of the bare flag, not of the reply object.
  auto yes = exchange->send<ex::BooleanReply>(boost::make_shared<Ask>(true), actor.address());
  auto no = exchange->send<ex::BooleanReply>(boost::make_shared<Ask>(false), actor.address());
  ASSERT_EQ(yes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(no.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(yes.get());
  EXPECT_FALSE(no.get());
  // Read straight after the futures became ready, with no further wait, so a request has to leave
  // the pending table before its future is fulfilled.
  EXPECT_EQ(exchange->pendingReplyCount(), 0u);

  // The plain reply type yields the reply itself.
  auto raw = exchange->send<ex::Reply>(boost::make_shared<Ask>(true), actor.address());
  ASSERT_EQ(raw.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(*raw.get(), ex::BooleanReply(true));
}

TEST_F(ExchangeTest, FailingHandlerFailsTheRequestAndDeliveryGoesOn) {
  RunningActor actor(exchange, "actor");
  auto failed = exchange->send<ex::BooleanReply>(boost::make_shared<Fail>(), actor.address());
  // Sent without waiting for the failure, so its answer shows that the delivering thread survived
  // the exception thrown by the handler before it.
  auto later = exchange->send<ex::BooleanReply>(boost::make_shared<Ask>(true), actor.address());
  ASSERT_EQ(failed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  try {
    failed.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    // The handler's exception reaches the requester on another thread with its own text.
    EXPECT_STREQ(e.what(), "handler failed");
  }
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

TEST_F(ExchangeTest, ReplyThatNeverComesLeavesTheFutureWaiting) {
  RunningActor actor(exchange, "actor");
  auto silent = exchange->send<ex::BooleanReply>(boost::make_shared<Silent>(), actor.address());
  // Finishing the actor first makes sure that Silent has been handled. The short wait afterwards
  // then shows that no reply was made, not merely that it was late.
  actor.finish();
  EXPECT_EQ(silent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(exchange->pendingReplyCount(), 1u);
}

TEST_F(ExchangeTest, PendingRequestsBreakWhenTheExchangeGoes) {
  auto future = exchange->send<ex::BooleanReply>(boost::make_shared<Silent>(), ex::Address("remote", "q"));
  // No carrier for "remote": dropped, and the request fails at once.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A dropped request fails with a runtime_error. That is distinct from the future_error expected
  // further down, which derives from logic_error.
  EXPECT_THROW(future.get(), std::runtime_error);

  auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
  exchange->addPostalCarrier(carrier);
  // With a carrier in place the request is written out and stays pending, so what ends it is the
  // destruction of the exchange.
  auto waiting = exchange->send<ex::BooleanReply>(boost::make_shared<Silent>(), ex::Address("remote", "q"));
  // The carrier is still held by this test, so the exchange can go here just because the carrier
  // does not own it.
  exchange.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  try {
    waiting.get();
    ADD_FAILURE() << "no failure";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST_F(ExchangeTest, ActorQueueRefusesOtherMessages) {
  RunningActor actor(exchange, "actor");
  try {
    // The refusal is thrown to the submitter from submit itself, before the message gets into the
    // queue, and not later on the delivering thread.
    exchange->submit(ex::Envelope(boost::make_shared<Plain>(), ex::Routing(actor.address(), actor.address())));
    ADD_FAILURE() << "accepted";
  } catch (const ex::UnexpectedMessage& e) {
    EXPECT_EQ(e.expected(), typeid(ex::ActorMessageAPI<TestActor>));
    ASSERT_TRUE(e.message());
    const auto& refused = *e.message();
    // typeid applied to a reference of a polymorphic type gives the dynamic class, so this checks
    // the real message and not the base class.
    EXPECT_EQ(typeid(refused), typeid(Plain));
    EXPECT_NE(std::string(e.what()).find("exchange_test::Plain"), std::string::npos);
  }
  // A refused request leaves nothing pending.
  EXPECT_THROW(exchange->send<ex::BooleanReply>(boost::make_shared<Plain>(), actor.address()), ex::UnexpectedMessage);
  EXPECT_EQ(exchange->pendingReplyCount(), 0u);
  EXPECT_TRUE(actor.finish().notes.empty());
}

TEST_F(ExchangeTest, QueuedMessagesAreTracedWhenTracingIsOn) {
  // Declared before the actor and therefore destroyed after it, so the sink stays installed for as
  // long as the actor may log.
  CapturedLog log;
  foundation::log::LogConfig::setChannelMask("foundation::log::TraceLogger", level::trace);
  auto& trace = ex::TraceableObjectSerializerLogger::getLogger();
  EXPECT_EQ(trace.name(), "TraceableObjectSerializerLogger");
  // Three switches have to agree before a record appears: the channel mask, this logger and the
  // flag on the message itself.
  trace.setEnabled(true);
  RunningActor actor(exchange, "actor");
  auto traced = boost::make_shared<Note>(1, 1);
  traced->setLogEnabled(true);
  traced->setLogID("trace-me");
  // This note has no logging enabled on itself, so it must leave no record although tracing is on;
  // the one record expected below belongs to the second note.
  exchange->submit(ex::Envelope(note(1, 0), ex::Routing(actor.address(), actor.address())));
  exchange->submit(ex::Envelope(traced, ex::Routing(actor.address(), actor.address())));
  // Switched off again because the logger comes from a static getter and would stay on for the
  // tests that follow.
  trace.setEnabled(false);
  actor.finish();
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // CapturedLog puts the channel name and a colon in front; the rest is the logged text with the
  // message's log ID and the actor's address.
  EXPECT_EQ(records[0],
            "foundation::log::TraceLogger: TraceableObjectSerializerLogger event=8 logID=trace-me (local, actor) "
            "ActorMessageQueue");
}

TEST_F(ExchangeTest, EnvelopeForAnotherExchangeReachesItsCarrier) {
  auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
  // Registration gives the carrier its ID, stores the same ID in the carrier and starts its read
  // loop once.
  const ex::IDType id = exchange->addPostalCarrier(carrier);
  EXPECT_FALSE(id.isNull());
  EXPECT_EQ(carrier->getID(), id);
  EXPECT_EQ(carrier->readLoops.load(), 1);
  EXPECT_EQ(carrier->exchange(), exchange);

  const ex::Envelope envelope(note(1, 1), ex::Routing(ex::Address("remote", "q"), ex::Address("local", "p")), 7);
  exchange->submit(envelope);
  const auto written = carrier->written();
  ASSERT_EQ(written.size(), 1u);
  // Compares pointers: the message is passed on as it is, not copied, and the stream ID 7 travels
  // with it.
  EXPECT_EQ(written[0].getMessage(), envelope.getMessage());
  EXPECT_EQ(written[0].getRouting(), envelope.getRouting());
  EXPECT_EQ(written[0].getStreamID(), 7u);

  // Removal terminates the carrier once. A second removal with the same ID and one with a null ID
  // find nothing and return false without throwing.
  EXPECT_TRUE(exchange->removePostalCarrier(id));
  EXPECT_EQ(carrier->terminations.load(), 1);
  EXPECT_FALSE(exchange->removePostalCarrier(id));
  EXPECT_FALSE(exchange->removePostalCarrier(ex::IDType()));
  // The same envelope again, now without a carrier: the number of writes stays at 1 and the
  // envelope is counted as dropped.
  exchange->submit(envelope);
  EXPECT_EQ(carrier->writes.load(), 1);
  EXPECT_EQ(exchange->droppedCount(), 1u);
}

// A submitting thread remembers the route it found last; every change of the routes must be
// seen by its next submit, and two exchanges must not share what a thread remembers.
TEST_F(ExchangeTest, RememberedRoutesFollowEveryChange) {
  const ex::Routing toRemote(ex::Address("remote", "q"), ex::Address("local", "p"));
  auto first = boost::make_shared<TestCarrier>("remote", exchange);
  const auto firstID = exchange->addPostalCarrier(first);
  exchange->submit(ex::Envelope(note(1, 1), toRemote));
  // The second submit in a row to the same address is the one that can use the remembered route.
  exchange->submit(ex::Envelope(note(1, 2), toRemote));
  EXPECT_EQ(first->writes.load(), 2);

  // Removed, then the name taken by another carrier: the next envelope goes to the new one.
  EXPECT_TRUE(exchange->removePostalCarrier(firstID));
  exchange->submit(ex::Envelope(note(1, 3), toRemote));
  EXPECT_EQ(exchange->droppedCount(), 1u);
  // The first carrier is still held by this test, so a stale route would show up as a third write
  // on it.
  auto second = boost::make_shared<TestCarrier>("remote", exchange);
  exchange->addPostalCarrier(second);
  exchange->submit(ex::Envelope(note(1, 4), toRemote));
  EXPECT_EQ(first->writes.load(), 2);
  EXPECT_EQ(second->writes.load(), 1);

  // Another exchange with a carrier of the same name, used from the same thread in turn.
  auto other = ex::DefaultExchange::create("local");
  auto otherCarrier = boost::make_shared<TestCarrier>("remote", other);
  other->addPostalCarrier(otherCarrier);
  // Alternating means that the thread has just used the other exchange's route at each submit.
  // Both exchanges are named "local" and both carriers "remote", so a memory that went by names
  // would mix them up.
  for (int i = 0; i < 3; ++i) {
    other->submit(ex::Envelope(note(1, 5), toRemote));
    exchange->submit(ex::Envelope(note(1, 6), toRemote));
  }
  EXPECT_EQ(otherCarrier->writes.load(), 3);
  // One write from before the loop and three from within it.
  EXPECT_EQ(second->writes.load(), 4);

  // The same for queues: a queue removed (by its actor's Stop, on the delivering thread) and its
  // name registered again.
  {
    RunningActor actor(exchange, "again");
    exchange->submit(ex::Envelope(note(0, 0), ex::Routing(actor.address(), actor.address())));
    EXPECT_EQ(actor.finish().notes.size(), 1u);
    EXPECT_FALSE(exchange->removeQueue("again"));
  }
  exchange->submit(ex::Envelope(note(0, 1), ex::Routing(ex::Address("local", "again"), ex::Address("local", "p"))));
  // One drop from the time without a carrier and one for the queue that has just gone.
  EXPECT_EQ(exchange->droppedCount(), 2u);
  ASSERT_FALSE(exchange->dropRecords().empty());
  EXPECT_NE(exchange->dropRecords().back().find("No queue named again in exchange local"), std::string::npos);
  RunningActor actor(exchange, "again");
  exchange->submit(ex::Envelope(note(0, 2), ex::Routing(actor.address(), actor.address())));
  auto& state = actor.finish();
  // The new actor sees just the note with sequence 2; the one sent while the name was free does
  // not turn up later.
  ASSERT_EQ(state.notes.size(), 1u);
  EXPECT_EQ(state.notes[0].second, 2);
}

// The submitting thread remembers the last carrier's slot; that must not keep the carrier alive
// once it left the exchange, whichever way it left.
TEST(ExchangeCarrierTest, ARememberedCarrierIsReleasedOnceRemovedOrOnceItsExchangeGoes) {
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "exchange destroyed");
    auto exchange = ex::DefaultExchange::create("local");
    auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
    const boost::weak_ptr<TestCarrier> watch = carrier;
    const ex::IDType id = exchange->addPostalCarrier(carrier);
    // Gives up the test's own reference, so the weak pointer now tells whether anything inside the
    // exchange or the thread's memory keeps the carrier alive.
    carrier.reset();
    const ex::Routing toRemote(ex::Address("remote", "q"), ex::Address("local", "p"));
    exchange->submit(ex::Envelope(note(1, 1), toRemote));
    exchange->submit(ex::Envelope(note(1, 2), toRemote));
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(watch.lock()->writes.load(), 2);
    if (removed) {
      EXPECT_TRUE(exchange->removePostalCarrier(id));
      // Checked before the next submit, so the release must come from the removal itself and not
      // from a later submit that refreshes the remembered route.
      EXPECT_TRUE(watch.expired());
      exchange->submit(ex::Envelope(note(1, 3), toRemote));
      EXPECT_EQ(exchange->droppedCount(), 1u);
    } else {
      exchange.reset();
      EXPECT_TRUE(watch.expired());
    }
  }
}

// A carrier write that submits to another carrier on the same thread (as a drop's reply handler
// may) neither loses its own carrier's route nor sends either envelope astray.
TEST_F(ExchangeTest, ACarrierWriteMaySubmitToAnotherCarrierOnItsThread) {
  auto inner = boost::make_shared<TestCarrier>("inner", exchange);
  exchange->addPostalCarrier(inner);
  const ex::Routing toInner(ex::Address("inner", "q"), ex::Address("local", "p"));
  auto outer = boost::make_shared<TestCarrier>("outer", exchange);
  // The handler submits from within the outer carrier's write, so the exchange must not hold a
  // lock across that write which a nested submit also needs, or this would hang.
  outer->onWrite = [&](const ex::Envelope&) { exchange->submit(ex::Envelope(note(2, 0), toInner)); };
  const ex::IDType outerID = exchange->addPostalCarrier(outer);
  const ex::Routing toOuter(ex::Address("outer", "q"), ex::Address("local", "p"));
  for (int i = 0; i < 3; ++i) exchange->submit(ex::Envelope(note(1, i), toOuter));
  EXPECT_EQ(outer->writes.load(), 3);
  EXPECT_EQ(inner->writes.load(), 3);
  // The outer carrier's route is still the remembered one: its removal is seen at once.
  EXPECT_TRUE(exchange->removePostalCarrier(outerID));
  exchange->submit(ex::Envelope(note(1, 9), toOuter));
  EXPECT_EQ(outer->writes.load(), 3);
  // A route used after the removal would call write on a terminated carrier, which the test
  // carrier counts separately.
  EXPECT_EQ(outer->writesAfterTermination.load(), 0);
  EXPECT_EQ(exchange->droppedCount(), 1u);
}

TEST_F(ExchangeTest, CarrierRegistrationIsRefusedForTakenOrInvalidNames) {
  auto first = boost::make_shared<TestCarrier>("remote", exchange);
  const auto id = exchange->addPostalCarrier(first);
  EXPECT_THROW(exchange->addPostalCarrier(boost::make_shared<TestCarrier>("remote", exchange)), std::logic_error);
  // A carrier must lead to another exchange, so the exchange's own name counts as taken. An empty
  // name or a null carrier is an invalid argument instead.
  EXPECT_THROW(exchange->addPostalCarrier(boost::make_shared<TestCarrier>("local", exchange)), std::logic_error);
  EXPECT_THROW(exchange->addPostalCarrier(boost::make_shared<TestCarrier>("", exchange)), std::invalid_argument);
  EXPECT_THROW(exchange->addPostalCarrier({}), std::invalid_argument);
  auto second = boost::make_shared<TestCarrier>("other", exchange);
  const auto otherID = exchange->addPostalCarrier(second);
  EXPECT_NE(id, otherID);
  // The refused second registration must leave the first carrier alone; its read loop was started
  // just once.
  EXPECT_EQ(first->readLoops.load(), 1);
}

TEST_F(ExchangeTest, FailingCarrierWriteIsRecordedAsDrop) {
  auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
  // What the carrier throws does not come out of send. It ends up in a drop record, and the
  // waiting request fails through its future.
  carrier->onWrite = [](const ex::Envelope&) { throw std::runtime_error("stream closed"); };
  exchange->addPostalCarrier(carrier);
  auto future = exchange->send<ex::BooleanReply>(boost::make_shared<Ask>(true), ex::Address("remote", "q"));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_THROW(future.get(), std::runtime_error);
  ASSERT_EQ(exchange->dropRecords().size(), 1u);
  EXPECT_NE(exchange->dropRecords()[0].find("Postal carrier for exchange remote failed: stream closed"),
            std::string::npos);
}

// Two exchanges joined by carriers that hand each envelope straight to the other exchange.
TEST(ExchangeBridgeTest, RequestAndReplyCrossPostalCarriers) {
  auto client = ex::DefaultExchange::create("client");
  auto server = ex::DefaultExchange::create("server");
  // A carrier bears the name of the exchange it leads to and is registered with the one on the
  // other side, so toServer belongs to the client.
  auto toServer = boost::make_shared<TestCarrier>("server", client);
  auto toClient = boost::make_shared<TestCarrier>("client", server);
  // Each exchange holds its carrier and each carrier's handler reaches the other exchange. With
  // owning pointers that would be a cycle: client, toServer, server, toClient, client. Weak
  // pointers break it.
  boost::weak_ptr<ex::DefaultExchange> weakServer = server;
  boost::weak_ptr<ex::DefaultExchange> weakClient = client;
  toServer->onWrite = [weakServer](const ex::Envelope& e) {
    if (auto s = weakServer.lock()) s->submit(e);
  };
  toClient->onWrite = [weakClient](const ex::Envelope& e) {
    if (auto c = weakClient.lock()) c->submit(e);
  };
  client->addPostalCarrier(toServer);
  server->addPostalCarrier(toClient);
  {
    RunningActor actor(server, "actor");
    // The request goes through toServer into the actor's queue on the server. The reply is
    // addressed to the client's reply queue, comes back through toClient and is matched to the
    // waiting future by its ID.
    auto answer = client->send<ex::BooleanReply>(boost::make_shared<Ask>(true), actor.address());
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    // Without a reply type send is one-way: it makes no pending entry and asks for no reply.
    client->send(note(2, 5), actor.address());
    auto& state = actor.finish();
    ASSERT_EQ(state.notes.size(), 1u);
    // Arrived from the client's exchange.
    EXPECT_FALSE(state.noteIsLocal.front());
    EXPECT_EQ(state.asks, 1);
  }
  // The reply travelled back with the request's ID.
  const auto replies = toClient->written();
  ASSERT_GE(replies.size(), 1u);
  EXPECT_EQ(replies[0].getRouting().getDestination(), ex::Address("client", std::string(ex::ExchangeApi::replyQueueName)));
  EXPECT_EQ(replies[0].getRouting().getID(), toServer->written()[0].getRouting().getID());
  EXPECT_FALSE(replies[0].getRouting().getRequestReply());
  EXPECT_EQ(client->pendingReplyCount(), 0u);
  EXPECT_EQ(client->droppedCount() + server->droppedCount(), 0u);
}

TEST_F(ExchangeTest, EnvelopesWithoutRouteAreDroppedWithErrorRecords) {
  CapturedLog log;
  // Lets error records of this channel through to the sink; the loop below looks for each drop
  // there as well as in the drop records.
  foundation::log::LogConfig::setChannelMask("foundation::msg_svc::exchange::DefaultExchange", level::error);
  struct Case {
    ex::Envelope envelope;
    std::string reason;
  };
  // The order matters, as the drop records are compared by index. The envelope without message
  // also names a queue that does not exist, yet the missing message is the reason given, so that
  // is checked first. An empty exchange name does not stand for this exchange but is looked up as
  // a carrier.
  const std::vector<Case> cases = {
      {ex::Envelope(note(1, 1), ex::Routing(ex::Address("local", "nobody"), ex::Address("local", "p"))),
       "No queue named nobody in exchange local; envelope dropped: exchange_test::Note (local, p) -> (local, nobody)"},
      {ex::Envelope(note(1, 2), ex::Routing(ex::Address("unknown", "q"), ex::Address("local", "p"))),
       "No postal carrier for exchange unknown; envelope dropped: exchange_test::Note"},
      {ex::Envelope(note(1, 3), ex::Routing(ex::Address("", "q"), ex::Address("local", "p"))),
       "No postal carrier for exchange ; envelope dropped"},
      {ex::Envelope({}, ex::Routing(ex::Address("local", "q"), ex::Address("local", "p"))),
       "Envelope without message; envelope dropped: null message"},
      {ex::Envelope(boost::make_shared<ex::BooleanReply>(true),
                    ex::Routing(ex::Address("local", std::string(ex::ExchangeApi::replyQueueName)),
                                ex::Address("remote", "q"), ex::IDType(9, 9), false)),
       "No pending request 0x9 0x9 for the reply"},
  };
  // A missing route is no error for the submitter: submit returns normally and the loss shows in
  // the count and the records.
  for (const auto& c : cases) EXPECT_NO_THROW(exchange->submit(c.envelope));
  ASSERT_EQ(exchange->droppedCount(), cases.size());
  const auto records = exchange->dropRecords();
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(records[i].find(cases[i].reason), std::string::npos) << records[i];
    EXPECT_TRUE(log.contains("foundation::msg_svc::exchange::DefaultExchange: " + records[i])) << records[i];
  }
}

// An envelope given up with submitOwned takes the same routes as a submitted one: same order in
// the queue, the same refusals of an actor queue, the same drop records, and a queue that only
// overrides submit sees it there.
TEST_F(ExchangeTest, OwnedEnvelopesTakeTheSameRoutes) {
  {
    RunningActor actor(exchange, "actor");
    for (int i = 0; i < 100; ++i) {
      // Even numbers are given up and odd ones are copied in, so the order checked below holds
      // across both ways into the queue.
      ex::Envelope envelope(note(0, i), ex::Routing(actor.address(), actor.address()));
      if (i % 2 == 0) {
        exchange->submitOwned(std::move(envelope));
      } else {
        exchange->submit(envelope);
      }
    }
    EXPECT_THROW(exchange->submitOwned(ex::Envelope(boost::make_shared<Plain>(),
                                                    ex::Routing(actor.address(), actor.address()))),
                 ex::UnexpectedMessage);
    auto& state = actor.finish();
    ASSERT_EQ(state.notes.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(state.notes[i].second, i);
  }

  // Overrides nothing but the two functions it needs, so submitOwned has to arrive at submit
  // through the base class.
  struct Recording : ex::MessageQueue {
    std::vector<ex::Envelope> kept;
    void submit(const ex::Envelope& envelope) override { kept.push_back(envelope); }
    void terminate() override {}
  };
  const auto recording = boost::make_shared<Recording>();
  ASSERT_TRUE(exchange->addQueue("recording", recording));
  const auto message = note(2, 7);
  exchange->submitOwned(ex::Envelope(message, ex::Routing(ex::Address("local", "recording"), ex::Address()), 9));
  ASSERT_EQ(recording->kept.size(), 1u);
  EXPECT_EQ(recording->kept[0].getMessage(), message);
  EXPECT_EQ(recording->kept[0].getStreamID(), 9u);
  EXPECT_EQ(recording->kept[0].getRouting().getDestination(), ex::Address("local", "recording"));

  const auto before = exchange->droppedCount();
  exchange->submitOwned(ex::Envelope(note(1, 1), ex::Routing(ex::Address("local", "nobody"), ex::Address())));
  // This queue is never registered under a name; it records its drop with the exchange given to
  // its constructor.
  const auto terminated = boost::make_shared<ex::DefaultMessageQueue>(exchange);
  terminated->terminate();
  terminated->submitOwned(ex::Envelope(note(1, 2), ex::Routing(ex::Address("local", "gone"), ex::Address())));
  ASSERT_EQ(exchange->droppedCount(), before + 2);
  const auto records = exchange->dropRecords();
  // The records stand in the order of the drops with the latest last, so the missing queue is the
  // last but one.
  EXPECT_NE(records[records.size() - 2].find("No queue named nobody in exchange local"), std::string::npos);
  EXPECT_NE(records.back().find("Queue terminated before the envelope arrived; envelope dropped: exchange_test::Note"),
            std::string::npos)
      << records.back();
}

// A run of envelopes (submitOwnedRun) is routed as the same envelopes submitted one after the
// other: each queue sees its own envelopes in order; a refusal, a missing queue or a missing
// message costs only that envelope; the envelopes in a row for one queue reach it in one call; a
// queue that overrides only submit sees each of them there.
TEST_F(ExchangeTest, RunOfEnvelopesIsRoutedAsSingleSubmitsWouldBe) {
  // Casts without a check, so no message other than a Note may be sent to a queue of this kind.
  struct Recording : ex::MessageQueue {
    std::vector<int> sequences;
    void submit(const ex::Envelope& envelope) override {
      sequences.push_back(static_cast<const Note&>(*envelope.getMessage()).sequence);
    }
    void terminate() override {}
  };
  struct RunCounting : Recording {
    std::vector<std::size_t> runs;
    // Notes the length of the run and then leaves the work to the base class, which hands the
    // envelopes to submit one by one.
    void submitOwnedRun(std::span<ex::Envelope> envelopes, const ex::RunRefusalHandler& refused) override {
      runs.push_back(envelopes.size());
      MessageQueue::submitOwnedRun(envelopes, refused);
    }
  };
  const auto custom = boost::make_shared<Recording>();
  const auto counting = boost::make_shared<RunCounting>();
  ASSERT_TRUE(exchange->addQueue("custom", custom));
  ASSERT_TRUE(exchange->addQueue("counting", counting));
  std::vector<std::pair<boost::shared_ptr<const ex::Message>, std::string>> refusals;
  const ex::RunRefusalHandler refused = [&](const ex::Envelope& envelope, const std::exception& e) {
    refusals.emplace_back(envelope.getMessage(), e.what());
  };
  const auto plain = boost::make_shared<Plain>();
  {
    RunningActor a(exchange, "a");
    RunningActor b(exchange, "b");
    const ex::Address to[] = {a.address(), b.address(), ex::Address("local", "custom")};
    std::vector<ex::Envelope> run;
    const auto add = [&](boost::shared_ptr<const ex::Message> message, const ex::Address& destination) {
      run.emplace_back(std::move(message), ex::Routing(destination, destination));
    };
    // i % 3 deals the notes out: a gets 0, 3, 6 and so on, b gets 1, 4, 7 and custom gets 2, 5, 8.
    // Neighbours thus go to different queues, and the special envelopes are put in between.
    for (int i = 0; i < 30; ++i) {
      add(note(0, i), to[i % 3]);
      if (i == 4) add(plain, a.address());                          // refused by the actor queue
      if (i == 10) add(note(0, -1), ex::Address("local", "nobody"));  // no such queue
      if (i == 16) add(nullptr, a.address());                        // no message
      if (i == 22) {
        // Two stretches for the same queue, parted by one envelope for a: 100 to 102 and then 103
        // to 104. They must arrive as two runs of 3 and 2 and not be joined, although the queue is
        // the same.
        for (int k = 100; k < 103; ++k) add(note(0, k), ex::Address("local", "counting"));
        add(note(0, 50), a.address());
        for (int k = 103; k < 105; ++k) add(note(0, k), ex::Address("local", "counting"));
      }
    }
    const auto dropsBefore = exchange->droppedCount();
    exchange->submitOwnedRun(run, refused);
    // The missing queue and the missing message count as drops. The plain message refused by the
    // actor queue does not; it goes to the refusal handler.
    EXPECT_EQ(exchange->droppedCount(), dropsBefore + 2);
    const auto records = exchange->dropRecords();
    ASSERT_GE(records.size(), 2u);
    EXPECT_NE(records[records.size() - 2].find("No queue named nobody in exchange local"), std::string::npos);
    EXPECT_NE(records.back().find("Envelope without message"), std::string::npos) << records.back();

    const auto sequencesOf = [](const TestActor& actor) {
      std::vector<int> sequences;
      for (const auto& [sender, sequence] : actor.notes) sequences.push_back(sequence);
      return sequences;
    };
    std::vector<int> expected[3];
    for (int i = 0; i < 30; ++i) expected[i % 3].push_back(i);
    // The note 50 was added after i = 22, and the next note for a from the loop is 24, so a has to
    // see 21, 50, 24.
    expected[0].insert(std::find(expected[0].begin(), expected[0].end(), 24), 50);
    EXPECT_EQ(sequencesOf(a.finish()), expected[0]);
    EXPECT_EQ(sequencesOf(b.finish()), expected[1]);
    EXPECT_EQ(custom->sequences, expected[2]);
  }
  EXPECT_EQ(counting->sequences, (std::vector<int>{100, 101, 102, 103, 104}));
  EXPECT_EQ(counting->runs, (std::vector<std::size_t>{3, 2}));
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].first, plain);
  EXPECT_FALSE(refusals[0].second.empty());
}

// What escapes one queue's run is that run's refusal; the runs for the queues after it go on.
TEST_F(ExchangeTest, AQueueWhoseRunFailsCostsOnlyItsOwnRun) {
  struct Failing : ex::MessageQueue {
    void submit(const ex::Envelope&) override {}
    // Throws out of the call itself without using the handler, which leaves it to the exchange to
    // report the failure.
    void submitOwnedRun(std::span<ex::Envelope>, const ex::RunRefusalHandler&) override {
      throw std::runtime_error("no room for the run");
    }
    void terminate() override {}
  };
  struct Recording : ex::MessageQueue {
    std::vector<int> sequences;
    void submit(const ex::Envelope& envelope) override {
      sequences.push_back(static_cast<const Note&>(*envelope.getMessage()).sequence);
    }
    void terminate() override {}
  };
  const auto recording = boost::make_shared<Recording>();
  ASSERT_TRUE(exchange->addQueue("failing", boost::make_shared<Failing>()));
  ASSERT_TRUE(exchange->addQueue("recording", recording));
  std::vector<ex::Envelope> run;
  // The first three envelopes go to the failing queue and the last three to the recording one,
  // which makes two runs.
  for (int i = 0; i < 6; ++i) {
    const ex::Address to("local", i < 3 ? "failing" : "recording");
    run.emplace_back(note(0, i), ex::Routing(to, to));
  }
  std::vector<std::string> refusals;
  exchange->submitOwnedRun(run, [&](const ex::Envelope&, const std::exception& e) { refusals.emplace_back(e.what()); });
  // The failure is reported once for the whole run of three envelopes, not once for each of them.
  EXPECT_EQ(refusals, (std::vector<std::string>{"no room for the run"}));
  EXPECT_EQ(recording->sequences, (std::vector<int>{3, 4, 5}));
}

// A default queue takes a run whole: an actor queue's refusal in the middle leaves the envelopes
// around it in; a terminated queue records every envelope of the run as dropped; a run with
// nothing left to queue after the refusals queues nothing.
TEST_F(ExchangeTest, DefaultQueueTakesARunWithItsRefusalsAndDrops) {
  std::vector<std::string> refusals;
  const ex::RunRefusalHandler refused = [&](const ex::Envelope&, const std::exception& e) {
    refusals.emplace_back(e.what());
  };
  // Returns a vector that is not const because submitOwnedRun takes a span of mutable envelopes,
  // whose contents it may take over.
  const auto makeRun = [](std::initializer_list<boost::shared_ptr<const ex::Message>> messages) {
    std::vector<ex::Envelope> run;
    for (const auto& message : messages) {
      run.emplace_back(message, ex::Routing(ex::Address("local", "q"), ex::Address("local", "q")));
    }
    return run;
  };
  const auto actor = boost::make_shared<TestActor>();
  // Not registered yet and with no thread delivering, so size() stays steady between the steps.
  const auto queue = boost::make_shared<ex::ActorMessageQueue<TestActor>>(exchange, actor);
  auto mixed = makeRun({note(0, 0), boost::make_shared<Plain>(), note(0, 1), boost::make_shared<Plain>(), note(0, 2)});
  // Five messages with two plain ones among them: two refusals and three envelopes queued.
  queue->submitOwnedRun(mixed, refused);
  EXPECT_EQ(refusals.size(), 2u);
  EXPECT_EQ(queue->size(), 3u);
  auto refusedOnly = makeRun({boost::make_shared<Plain>()});
  queue->submitOwnedRun(refusedOnly, refused);
  EXPECT_EQ(refusals.size(), 3u);
  EXPECT_EQ(queue->size(), 3u);
  queue->submitOwnedRun(std::span<ex::Envelope>(), refused);
  EXPECT_EQ(queue->size(), 3u);
  auto stop = makeRun({boost::make_shared<Stop>()});
  // The Stop handler removes the queue by means of these two fields, so they are set and the queue
  // is registered before delivery begins.
  actor->exchange = exchange;
  actor->queueName = "q";
  ASSERT_TRUE(exchange->addQueue("q", queue));
  queue->submitOwnedRun(stop, refused);
  auto delivery = std::async(std::launch::async, [queue] { queue->deliverMessages(); });
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Safe to read without a lock, because the future became ready after the delivery function had
  // returned.
  EXPECT_EQ(actor->notes, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));

  // The queue was removed (terminated) by Stop.
  const auto before = exchange->droppedCount();
  auto late = makeRun({note(1, 0), note(1, 1), boost::make_shared<Plain>()});
  queue->submitOwnedRun(late, refused);
  // The refusal of a plain message still applies on a terminated queue: it makes the fourth
  // refusal, while the two notes become the two drops.
  EXPECT_EQ(refusals.size(), 4u);
  EXPECT_EQ(exchange->droppedCount(), before + 2);
  const auto records = exchange->dropRecords();
  EXPECT_NE(records.back().find("Queue terminated before the envelope arrived"), std::string::npos) << records.back();
}

TEST_F(ExchangeTest, DropRecordsKeepTheLatest) {
  // Ten more than are kept, so the records of q0 to q9 have to give way while the count still
  // covers all of them.
  const std::size_t total = ex::DefaultExchange::maxDropRecords + 10;
  for (std::size_t i = 0; i < total; ++i) {
    exchange->submit(ex::Envelope(note(0, static_cast<int>(i)), ex::Routing(ex::Address("local", "q" + std::to_string(i)), ex::Address())));
  }
  EXPECT_EQ(exchange->droppedCount(), total);
  const auto records = exchange->dropRecords();
  ASSERT_EQ(records.size(), ex::DefaultExchange::maxDropRecords);
  // The blank after the number keeps q100 and its like from matching.
  EXPECT_NE(records.front().find("q10 "), std::string::npos);
  EXPECT_NE(records.back().find("q" + std::to_string(total - 1)), std::string::npos);
}

TEST_F(ExchangeTest, RemovingTheQueueEndsDelivery) {
  // From another thread, while the delivering thread waits for envelopes.
  {
    RunningActor actor(exchange, "waiting");
    exchange->submit(ex::Envelope(note(0, 0), ex::Routing(actor.address(), actor.address())));
    // An empty queue shows that the note has been taken out, so the removal below meets a thread
    // with nothing left to fetch.
    ASSERT_TRUE(waitUntil([&] { return actor.queue()->size() == 0; }));
    EXPECT_TRUE(exchange->removeQueue("waiting"));
    EXPECT_TRUE(actor.queue()->isTerminated());
    actor.waitEnded();
  }
  // From inside a handler: what was queued behind it is not delivered but recorded.
  {
    // Built by hand instead of with RunningActor, so nothing is delivered until this thread calls
    // deliverMessages and all three envelopes are surely queued by then.
    auto queue = boost::make_shared<ex::ActorMessageQueue<TestActor>>(exchange, boost::make_shared<TestActor>());
    queue->actor()->exchange = exchange;
    queue->actor()->queueName = "self";
    ASSERT_TRUE(exchange->addQueue("self", queue));
    const ex::Address self("local", "self");
    exchange->submit(ex::Envelope(note(0, 1), ex::Routing(self, self)));
    exchange->submit(ex::Envelope(boost::make_shared<Stop>(), ex::Routing(self, self)));
    exchange->submit(ex::Envelope(note(0, 2), ex::Routing(self, self)));
    const auto before = exchange->droppedCount();
    queue->deliverMessages();  // on this thread; returns because Stop removed the queue
    // The first note was delivered, Stop removed the queue, and the note behind it became the one
    // drop counted next.
    ASSERT_EQ(queue->actor()->notes.size(), 1u);
    EXPECT_EQ(exchange->droppedCount(), before + 1);
    // Later envelopes find no queue; a direct submit to the terminated queue is recorded too.
    queue->submit(ex::Envelope(note(0, 3), ex::Routing(self, self)));
    EXPECT_EQ(exchange->droppedCount(), before + 2);
    queue->deliverMessages();  // a terminated queue returns at once
  }
}

namespace {

/// A plain message whose delivery waits until the test opens the gate.
struct Gate : ex::Message {
  // Within the initialiser list entered means the parameter, so the address stored is that of the
  // caller's atomic, which has to outlive the message.
  Gate(std::atomic<bool>& entered, std::shared_future<void> open) : entered(&entered), open(std::move(open)) {}
  // Messages are passed on as const and deliver is const, so the change is made through a pointer
  // to state outside the message.
  std::atomic<bool>* entered;
  std::shared_future<void> open;
  boost::shared_ptr<const ex::Reply> deliver(const ex::Routing&) const override {
    *entered = true;
    // Bounded, so a gate that is never opened holds up the delivering thread for 30 seconds at
    // most.
    open.wait_for(std::chrono::seconds(30));
    return {};
  }
};

}  // namespace

TEST_F(ExchangeTest, DeliveryRunsOnOneThreadAtATime) {
  auto queue = boost::make_shared<ex::DefaultMessageQueue>(exchange);
  ASSERT_TRUE(exchange->addQueue("plain", queue));
  // The flag and the promise are declared before the delivery future and so outlive it; the
  // message in the queue points at the flag.
  std::atomic<bool> entered{false};
  std::promise<void> open;
  exchange->send(boost::make_shared<Gate>(entered, open.get_future().share()), ex::Address("local", "plain"));
  auto delivery = std::async(std::launch::async, [queue] { queue->deliverMessages(); });
  // Waits until the handler has been entered, so the other thread is surely in the middle of a
  // delivery when this one tries to start a second.
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  EXPECT_THROW(queue->deliverMessages(), std::logic_error);
  // The gate is opened first so that the handler can return; removing the queue then ends the
  // delivery loop.
  open.set_value();
  exchange->removeQueue("plain");
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

namespace {

/// A plain message that counts its deliveries and answers a BooleanReply.
struct Counted : ex::Message {
  explicit Counted(std::atomic<int>& count) : count(&count) {}
  std::atomic<int>* count;
  boost::shared_ptr<const ex::Reply> deliver(const ex::Routing& routing) const override {
    ++*count;
    // Makes a reply just when the routing asks for one; a null result means there is nothing to
    // send back.
    return routing.getRequestReply() ? boost::make_shared<ex::BooleanReply>(true) : nullptr;
  }
};

}  // namespace

TEST_F(ExchangeTest, DefaultQueueDeliversPlainMessagesAndSendsTheirReplies) {
  auto queue = boost::make_shared<ex::DefaultMessageQueue>(exchange);
  EXPECT_EQ(queue->exchange(), exchange);
  ASSERT_TRUE(exchange->addQueue("plain", queue));
  std::atomic<int> count{0};
  // Both messages are sent before a thread delivers, so they wait in the queue until the delivery
  // below starts.
  exchange->send(boost::make_shared<Counted>(count), ex::Address("local", "plain"));
  auto answer = exchange->send<ex::BooleanReply>(boost::make_shared<Counted>(count), ex::Address("local", "plain"));
  auto delivery = std::async(std::launch::async, [queue] { queue->deliverMessages(); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  exchange->removeQueue("plain");
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Read after the delivery has ended, so both messages, the one-way one and the request, have
  // been counted.
  EXPECT_EQ(count.load(), 2);
  // The plain send asked for no reply: nothing was routed back, nothing dropped.
  EXPECT_EQ(exchange->droppedCount(), 0u);
}
