// Sessions under churn and termination races: many sessions opened and closed again and again
// must leave no descriptors, threads or memory behind, and terminations that cross each other,
// a burst of envelopes or a handshake must all end within their limits.
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "tests/hardening/SessionSupport.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hardening {
namespace {

namespace exchange = foundation::msg_svc::exchange;
using SessionLoadTest = SessionFixture;

// Runs `job(i)` for i in [0, count) on `workers` threads.
void inParallel(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& job) {
  // The counter hands out each index once, since next++ is a single atomic step. Every worker
  // overshoots by one before it leaves: with count 64 and 16 workers the jobs get 0 to 63 and the
  // counter ends at 80.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) job(i);
    });
  }
  // The threads refer to this call's locals and to job, so all of them must end before it returns.
  for (auto& thread : threads) thread.join();
}

TEST_F(SessionLoadTest, ChurnOfManySessionsLeavesNoDescriptorsThreadsOrMemoryBehind) {
  // Both ends of each session live in this process, so 1000 open sessions take at least 2000
  // sockets at once.
  raiseDescriptorLimit();
  const std::size_t sessions = underSanitizer() ? 200 : 1000;
  const int rounds = underSanitizer() ? 3 : 10;
  startServer();
  // Threads that may stay after a round: those running now, and the server's handshake threads,
  // which are made on demand (up to their limit) and kept until the server goes. The reactor's
  // further reader threads leave after two idle seconds, and every session's threads with it.
  const long threadLimit = threadCount() + static_cast<long>(SessionServer::handshakeThreads);
  // The baselines are taken after the first round, not before it, so that what is set up once and
  // then kept does not count as a leak.
  std::size_t fdBaseline = 0;
  long rssBaseline = 0;
  long heapBaseline = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::shared_ptr<Session>> clients(sessions);
    const auto started = std::chrono::steady_clock::now();
    // The vector already has its full size and each job writes its own element only, so the
    // workers need no lock.
    inParallel(sessions, 16, [&](std::size_t i) { clients[i] = connectClient(); });
    const auto connected = std::chrono::steady_clock::now();
    std::size_t up = 0;
    // A failed connect leaves an empty pointer. The wait below then asks just for the sessions
    // that came up instead of running into its limit for the missing ones.
    for (const auto& c : clients) up += c ? 1 : 0;
    EXPECT_EQ(up, sessions);
    EXPECT_TRUE(recorder_.waitAccepted(static_cast<int>(up)));
    // Descriptors and threads are sampled here for the printed figures only, while both ends of
    // the sessions are still held.
    const std::size_t fdsOpen = openDescriptors();
    const long threadsOpen = threadCount();
    inParallel(sessions, 16, [&](std::size_t i) {
      if (clients[i]) {
        EXPECT_TRUE(settleWithin(clients[i]->terminate(false)));
      }
    });
    clients.clear();
    // This ends the server's side and lets go of its sessions. It also sets the accepted count
    // back to 0; otherwise the next round's waitAccepted would be satisfied by the sessions of
    // this one.
    recorder_.terminateSessions();
    const auto closed = std::chrono::steady_clock::now();
    // Threads and descriptors go once every monitor thread has ended.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadLimit; }))
        << "round " << round << ": " << threadCount() << " threads, at most " << threadLimit << " expected";
    // Descriptors are held against the first round after every later one, and polled because the
    // last of them may close a little late. Memory is compared just once, after the last round.
    if (round == 0) {
      fdBaseline = openDescriptors();
      heapBaseline = heapInUseKiB();
      rssBaseline = residentKiB();
    } else {
      EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdBaseline; })) << "round " << round;
    }
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ figures ] round " << round + 1 << ": " << sessions << " sessions connected in "
              << ms(connected - started) << " ms, closed in " << ms(closed - connected) << " ms; while open "
              << fdsOpen << " descriptors, " << threadsOpen << " threads; after: " << openDescriptors()
              << " descriptors, " << threadCount() << " threads, heap in use " << heapInUseKiB() / 1024 << " MiB, "
              << residentKiB() / 1024 << " MiB resident\n";
  }
  const long heapGrownKiB = heapInUseKiB() - heapBaseline;
  std::cout << "[ figures ] churn of " << rounds << " x " << sessions << " sessions: heap in use after round 1 "
            << heapBaseline / 1024 << " MiB, after the last " << heapInUseKiB() / 1024
            << " MiB; resident after round 1 " << rssBaseline / 1024 << " MiB, after the last "
            << residentKiB() / 1024 << " MiB\n";
  // The values are in KiB, so the allowance is 16 MiB or a tenth of the baseline, whichever is
  // larger: a baseline of 100 MiB may grow by less than 16 MiB, one of 300 MiB by less than 30
  // MiB. Resident memory is printed but not checked.
  EXPECT_LT(heapGrownKiB, std::max<long>(16 * 1024, heapBaseline / 10));
}

// ---------------------------------------------------------------------------------------------

enum class Race { bothAtOnce, duringBurst, cancelAgainstTerminate };

// The name becomes the last part of the generated test's name, so it must be unique and made of
// letters, digits or underscores.
struct RaceCase {
  const char* name;
  Race race;
};

class TerminationRaceTest : public SessionFixture, public ::testing::WithParamInterface<RaceCase> {};

// How a race ends depends on timing, so each kind is run twenty times, with a new pair of sessions
// on the same server.
TEST_P(TerminationRaceTest, BothSidesEndWithinTheirLimits) {
  startServer();
  lt_test::TextQueue sink(uniqueName("/hardening/sink"));
  std::atomic<int> delivered{0};
  lt_test::TextMessage::setDeliveryHook([&](const lt_test::TextMessage&, const exchange::Routing&) { ++delivered; });
  for (int repetition = 0; repetition < 20; ++repetition) {
    std::atomic<int> clientTerminated{0};
    auto client = connectClient([&] { ++clientTerminated; });
    ASSERT_TRUE(client);
    // The server's side must be accepted before its session and counts can be fetched. Index 0 is
    // this repetition's session because terminateSessions empties the recorder at the end of each
    // one.
    ASSERT_TRUE(recorder_.waitAccepted(1));
    auto server = recorder_.sessions().at(0);
    auto serverCounts = recorder_.counts().at(0);

    std::atomic<bool> bursting{true};
    std::thread burst;
    if (GetParam().race == Race::duringBurst) {
      // The burst goes on until both ends have settled, so envelopes keep arriving before, during
      // and after the terminations.
      burst = std::thread([&] {
        const exchange::Address to(client->serverAlias(), sink.name());
        const exchange::Address from(exchange::ExchangeApi::instance()->getName(), "/hardening/source");
        while (bursting) {
          exchange::ExchangeApi::instance()->submit(
              exchange::Envelope(boost::make_shared<lt_test::TextMessage>("burst"), exchange::Routing(to, from)));
        }
      });
      EXPECT_TRUE(eventually([&] { return delivered.load() > 0; }));
    }
    std::shared_future<unsigned int> clientEnd;
    std::shared_future<unsigned int> serverEnd;
    // The server's side is ended on a second thread so that its calls can overlap with the
    // client's terminate. In the cancel case terminate still follows, so serverEnd holds a future
    // in all three cases.
    std::thread other([&] {
      if (GetParam().race == Race::cancelAgainstTerminate) {
        server->cancel();
      }
      serverEnd = server->terminate(false);
    });
    clientEnd = client->terminate(false);
    // The join comes before serverEnd is read, as the other thread writes it without a lock.
    other.join();
    EXPECT_TRUE(settleWithin(clientEnd));
    EXPECT_TRUE(settleWithin(serverEnd));
    bursting = false;
    if (burst.joinable()) burst.join();
    // A termination handler may stay uncalled in these races, but a second call is an error.
    EXPECT_LE(clientTerminated.load(), 1);
    EXPECT_LE(serverCounts->terminated.load(), 1);
    // Both sessions are still held here, so an empty stream shows that termination itself let go
    // of it, not the destructor.
    EXPECT_FALSE(client->serializationStream());
    EXPECT_FALSE(server->serializationStream());
    recorder_.terminateSessions();
  }
  lt_test::TextMessage::setDeliveryHook({});
}

INSTANTIATE_TEST_SUITE_P(Races, TerminationRaceTest,
                         ::testing::Values(RaceCase{"bothAtOnce", Race::bothAtOnce},
                                           RaceCase{"duringBurst", Race::duringBurst},
                                           RaceCase{"cancelAgainstTerminate", Race::cancelAgainstTerminate}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });

// Clients in the middle of their handshakes while the server stops accepting: every attempt
// ends, connected or refused, and nothing is left behind.
TEST_F(SessionLoadTest, TerminationOfTheServerDuringHandshakesLetsEveryAttemptEnd) {
  startServer();
  // The baseline is taken with the server running and so includes its listening socket. The count
  // may end below it, hence the comparison with at most.
  const std::size_t baseline = openDescriptors();
  constexpr std::size_t attempts = 64;
  std::vector<std::shared_ptr<Session>> clients(attempts);
  std::atomic<int> failed{0};
  std::thread stopper([&] {
    // The short delay aims the stop at the middle of the attempts. How many get through differs
    // from run to run, so no split is expected.
    std::this_thread::sleep_for(5ms);
    server_->terminate();
  });
  inParallel(attempts, 16, [&](std::size_t i) {
    // The fixture's connectClient is not used because it reports a failed connect as a test
    // failure, while a refusal is a valid outcome here. The exception must be caught inside the
    // job: leaving a std::thread, it would end the process.
    auto client = Session::create(SessionType::Client, pool_, uniqueName("racer"));
    try {
      if (client->connect(endPoint_, [] {}, [](const common::TransportException&) {}, {})) clients[i] = client;
    } catch (const std::exception&) {
      ++failed;
    }
  });
  stopper.join();
  std::size_t up = 0;
  for (const auto& c : clients) {
    if (!c) continue;
    ++up;
    EXPECT_TRUE(settleWithin(c->terminate(false)));
  }
  std::cout << "[ figures ] server stopped during " << attempts << " handshakes: " << up << " connected, "
            << failed.load() << " refused\n";
  // Each attempt must be counted once, for example 40 connected and 24 refused. One that returned
  // no id without throwing would be in neither number and break the sum.
  EXPECT_EQ(up + static_cast<std::size_t>(failed.load()), attempts);
  clients.clear();
  recorder_.terminateSessions();
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= baseline; }));
}

}  // namespace
}  // namespace hardening
