/*
 * Puts an exchange under load from several threads and then balances the books: what was submitted
 * must equal what was delivered or written plus what was recorded as dropped. Envelopes go either
 * to a local actor's queue or to a carrier for the "remote" domain, and some tests remove the
 * receiver while envelopes are flowing. Counts are compared only after the submitting threads have
 * been joined or their futures are ready, so no submit is still under way. Waits on futures are
 * bounded, so a lost reply shows up as a failure instead of a hang.
 */
#include "platform/exchange/DefaultExchange.hpp"
#include "platform/exchange/DefaultMessageQueue.hpp"

#include "tests/platform/exchange/TestActors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace exchange_test;

namespace {

constexpr int senders = 8;
constexpr int perSender = 5000;

// Calls submitOne from 8 threads, 5000 times each, 40000 calls in all. The go flag holds the
// threads back until all exist, so that they overlap instead of running one after another. It
// returns after joining them, which is why capturing locals by reference is sound. submitOne
// itself must tolerate concurrent calls.
void runSenders(const std::function<void(int sender, int sequence)>& submitOne) {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&go, &submitOne, sender] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < perSender; ++i) submitOne(sender, i);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
}

}  // namespace

TEST(ExchangeConcurrencyTest, ManySubmittersToOneQueueLoseNothingAndKeepEachSendersOrder) {
  auto exchange = ex::DefaultExchange::create("local");
  RunningActor actor(exchange, "actor");
  const auto address = actor.address();
  runSenders([&](int sender, int sequence) {
    exchange->submit(ex::Envelope(boost::make_shared<Note>(sender, sequence), ex::Routing(address, address)));
  });
  auto& state = actor.finish();
  ASSERT_EQ(state.notes.size(), static_cast<std::size_t>(senders * perSender));
  // Holds the sequence expected next from each sender. Senders may interleave freely: (0,0),
  // (3,0), (0,1) passes, while a second (0,0) fails because next[0] is already 1.
  std::vector<int> next(senders, 0);
  for (const auto& [sender, sequence] : state.notes) {
    ASSERT_EQ(sequence, next[sender]) << "sender " << sender;
    ++next[sender];
  }
  EXPECT_EQ(exchange->droppedCount(), 0u);
}

TEST(ExchangeConcurrencyTest, ConcurrentRequestsAllGetTheirOwnReply) {
  auto exchange = ex::DefaultExchange::create("local");
  RunningActor actor(exchange, "actor");
  const auto address = actor.address();
  constexpr int requests = 500;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < requests; ++i) {
        // Adding t makes neighbouring threads ask for opposite answers at the same i, so a reply
        // delivered to the wrong request can show up as a wrong value.
        const bool answer = ((i + t) % 2) == 0;
        auto future = exchange->send<ex::BooleanReply>(boost::make_shared<Ask>(answer), address);
        // The bounded wait stands first so that get() is called only on a ready future and cannot
        // block.
        if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready && future.get() == answer) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 4 * requests);
  // Each answered request must also have left the exchange's table of awaited replies.
  EXPECT_EQ(exchange->pendingReplyCount(), 0u);
  EXPECT_EQ(actor.finish().asks, 4 * requests);
}

// The delivering thread spins through short pauses and sleeps through long ones, switching as the
// pace changes: requests that each wait for their reply, with pauses on both sides of briefWait,
// and bursts between them, must all be answered and none lost while the thread goes to sleep.
TEST(ExchangeConcurrencyTest, DeliveryKeepsUpWhileThePaceChangesBetweenBurstsAndPauses) {
  auto exchange = ex::DefaultExchange::create("local");
  RunningActor actor(exchange, "actor");
  const auto address = actor.address();
  const std::chrono::microseconds pauses[] = {std::chrono::microseconds(0), std::chrono::microseconds(5),
                                              ex::DefaultMessageQueue::briefWait * 3, std::chrono::microseconds(1000)};
  constexpr int rounds = 400;
  int right = 0;
  int notes = 0;
  for (int i = 0; i < rounds; ++i) {
    // Pauses repeat every 4 rounds and bursts every 3, so within 12 rounds a burst follows each of
    // the four pauses: rounds 0, 3, 6 and 9 use pauses 0, 3, 2 and 1.
    const auto pause = pauses[i % std::size(pauses)];
    if (pause.count() != 0) std::this_thread::sleep_for(pause);
    if (i % 3 == 0) {
      // A burst of one-way envelopes, then a request behind them.
      for (int n = 0; n < 20; ++n) {
        exchange->submit(ex::Envelope(boost::make_shared<Note>(0, notes++), ex::Routing(address, address)));
      }
    }
    const bool answer = (i % 2) == 0;
    auto future = exchange->send<ex::BooleanReply>(boost::make_shared<Ask>(answer), address);
    if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready && future.get() == answer) ++right;
  }
  EXPECT_EQ(right, rounds);
  auto& state = actor.finish();
  EXPECT_EQ(state.asks, rounds);
  ASSERT_EQ(state.notes.size(), static_cast<std::size_t>(notes));
  // One thread submits all the notes, so their order is total across bursts: the note at position
  // n must carry number n.
  for (int n = 0; n < notes; ++n) EXPECT_EQ(state.notes[n].second, n);
  EXPECT_EQ(exchange->droppedCount(), 0u);
}

// Checks the number of envelopes written but not their order. The carrier is removed only after
// the senders have finished, so nothing may be dropped.
TEST(ExchangeConcurrencyTest, ManySubmittersToOneCarrierLoseNothing) {
  auto exchange = ex::DefaultExchange::create("local");
  auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
  const auto id = exchange->addPostalCarrier(carrier);
  const ex::Address remote("remote", "q");
  const ex::Address local("local", "p");
  runSenders([&](int sender, int sequence) {
    exchange->submit(ex::Envelope(boost::make_shared<Note>(sender, sequence), ex::Routing(remote, local)));
  });
  const auto written = carrier->written();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(senders * perSender));
  EXPECT_EQ(exchange->droppedCount(), 0u);
  EXPECT_TRUE(exchange->removePostalCarrier(id));
  EXPECT_EQ(carrier->terminations.load(), 1);
}

// A carrier removed while envelopes are being handed to it: every envelope is either written
// before the carrier is terminated or dropped with a record; none is written afterwards.
TEST(ExchangeConcurrencyTest, CarrierRemovedWhileEnvelopesAreInFlightLosesNone) {
  auto exchange = ex::DefaultExchange::create("local");
  auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
  // Yielding inside each write makes it likelier that the removal meets a write in progress.
  carrier->onWrite = [](const ex::Envelope&) { std::this_thread::yield(); };
  const auto id = exchange->addPostalCarrier(carrier);
  const ex::Address remote("remote", "q");
  const ex::Address local("local", "p");
  std::atomic<int> submitted{0};
  std::thread remover([&] {
    // Removal starts once more than 10000 of the 40000 submits have returned, so the carrier has
    // already had envelopes to write, while many are still to come.
    waitUntil([&] { return submitted.load() > senders * perSender / 4; });
    EXPECT_TRUE(exchange->removePostalCarrier(id));
  });
  runSenders([&](int sender, int sequence) {
    exchange->submit(ex::Envelope(boost::make_shared<Note>(sender, sequence), ex::Routing(remote, local)));
    ++submitted;
  });
  remover.join();
  EXPECT_EQ(carrier->terminations.load(), 1);
  EXPECT_EQ(carrier->writesAfterTermination.load(), 0);
  // Termination must not overlap a write: the carrier saw none active at that moment and none
  // begin later.
  EXPECT_EQ(carrier->activeWritesAtTermination.load(), 0);
  EXPECT_GT(carrier->writes.load(), 0);
  // Each envelope counts exactly once, as written or as dropped; a lost one makes the sum too
  // small, and one both written and dropped makes it too large.
  EXPECT_EQ(static_cast<std::uint64_t>(carrier->writes.load()) + exchange->droppedCount(),
            static_cast<std::uint64_t>(senders * perSender));
}

// The removal waits for a write that has begun, however long it takes.
TEST(ExchangeConcurrencyTest, CarrierRemovalWaitsForTheWriteInProgress) {
  auto exchange = ex::DefaultExchange::create("local");
  auto carrier = boost::make_shared<TestCarrier>("remote", exchange);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> entered{false};
  // Only the first envelope (sequence 0) waits at the gate.
  carrier->onWrite = [&entered, gate](const ex::Envelope& e) {
    if (static_cast<const Note&>(*e.getMessage()).sequence != 0) return;
    entered = true;
    // The time limit also matters when an assertion below fails: the async futures are then
    // destroyed before the promise and wait for their tasks, so the writer must be able to leave
    // without the gate being opened.
    gate.wait_for(std::chrono::seconds(30));
  };
  const auto id = exchange->addPostalCarrier(carrier);
  const ex::Envelope envelope(boost::make_shared<Note>(0, 0), ex::Routing(ex::Address("remote", "q"), ex::Address()));
  auto writer = std::async(std::launch::async, [&] { exchange->submit(envelope); });
  // Only after the write is known to be inside the carrier may removal start; otherwise removal
  // could win and there would be nothing to wait for.
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  auto removal = std::async(std::launch::async, [&] { return exchange->removePostalCarrier(id); });
  // Once unregistered, new envelopes for "remote" find no carrier.
  const ex::Envelope probe(boost::make_shared<Note>(0, 1), envelope.getRouting());
  // Probes carry sequence 1 and pass the gate, so they may be written while the carrier is still
  // registered. The first drop proves that removal has unregistered it, which makes the zero
  // terminations below meaningful: removal is under way but held up by the blocked write.
  ASSERT_TRUE(waitUntil([&] {
    exchange->submit(probe);
    return exchange->droppedCount() > 0;
  }));
  EXPECT_EQ(carrier->terminations.load(), 0);
  open.set_value();
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(removal.get());
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(carrier->terminations.load(), 1);
  EXPECT_EQ(carrier->activeWritesAtTermination.load(), 0);
  EXPECT_EQ(carrier->writesAfterTermination.load(), 0);
  const auto written = carrier->written();
  // Compares messages, not routing, since probes written before the removal share the same route.
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [&](const ex::Envelope& e) { return e.getMessage() == envelope.getMessage(); }),
            1);
}

// Envelopes flow, one at a time or in runs (submitOwnedRun), into a queue that is removed and
// registered again meanwhile: each one is delivered or recorded as dropped, none is lost.
TEST(ExchangeConcurrencyTest, QueuesComeAndGoWhileEnvelopesFlow) {
  for (const std::size_t runLength : {std::size_t{0}, std::size_t{16}}) {  // 0: single submits
    SCOPED_TRACE(runLength);
    auto exchange = ex::DefaultExchange::create("local");
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread churn([&] {
      for (int round = 0; round < 200; ++round) {
        // Each round sets up a new actor under the same name, so the stream from the main thread
        // finds a queue at some moments and none at others.
        RunningActor actor(exchange, "churn");
        exchange->submit(
            ex::Envelope(boost::make_shared<Note>(0, round), ex::Routing(actor.address(), actor.address())));
        // This count mixes the round's own note with whatever the other thread got through in the
        // meantime.
        delivered += static_cast<int>(actor.finish().notes.size());
      }
      stop = true;
    });
    std::atomic<std::uint64_t> refused{0};
    const ex::RunRefusalHandler onRefusal = [&](const ex::Envelope&, const std::exception&) { ++refused; };
    const auto envelope = [] {
      return ex::Envelope(boost::make_shared<Note>(1, 0), ex::Routing(ex::Address("local", "churn"), ex::Address()));
    };
    std::uint64_t sent = 0;
    std::vector<ex::Envelope> run;
    while (!stop.load()) {
      if (runLength == 0) {
        exchange->submit(envelope());
        ++sent;
        continue;
      }
      for (std::size_t i = 0; i < runLength; ++i) run.push_back(envelope());
      exchange->submitOwnedRun(run, onRefusal);
      // Counted after the call and before the clear, so it relies on submitOwnedRun leaving the
      // vector's size unchanged.
      sent += run.size();
      run.clear();
    }
    churn.join();
    EXPECT_EQ(refused.load(), 0u);
    // Every round's own note arrived; each envelope of this thread was delivered or recorded.
    EXPECT_EQ(static_cast<std::uint64_t>(delivered.load() - 200) + exchange->droppedCount(), sent);
  }
}
