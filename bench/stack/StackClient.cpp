/*
 * Runs the client half of the full-stack benchmark against a server process that it starts and
 * questions over a control channel. runStack first takes each medium through throughput and
 * latency on sessions that stay connected, then through connection set-ups and idle sessions.
 * Envelopes are posted to the runtime's exchange; the server reports on the control channel when a
 * throughput run is complete, while latency is timed entirely on this side. Control requests are
 * made by the main thread alone, one case after another. A case that throws inside its own try
 * block becomes a note in the results, and the remaining cases go on.
 */
#include "bench/stack/StackClient.hpp"

#include "bench/stack/Control.hpp"
#include "bench/stack/StackRuntime.hpp"

#include "examples/protocol/ExampleProtocol.hpp"
#include "examples/protocol/Payload.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench::stack {

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
using session::Session;
using foundation::vorant::common::EndPoint;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns only a session that has both an id from connect and a serialization stream, which Sender
// later relies on. On each failure path the session is terminated and waited for before the
// exception leaves.
std::shared_ptr<Session> connectOne(StackRuntime& runtime, const EndPoint& endPoint, const std::string& alias) {
  auto s = Session::create(session::SessionType::Client, runtime.pool(), alias);
  boost::optional<exchange::IDType> id;
  try {
    id = s->connect(endPoint, [] {}, [](const Session::TransportException&) {},
                    {example::ExampleProtocol::offer({})});
  } catch (...) {
    s->terminate(false).wait();
    throw;
  }
  if (!id || !s->serializationStream()) {
    s->terminate(false).wait();
    throw std::runtime_error("session " + alias + ": no hello reply from " + endPoint.toNarrowString());
  }
  return s;
}

// Asks every session to end before waiting for the first one, so that the endings can overlap
// instead of adding up.
void closeAll(std::vector<std::shared_ptr<Session>>& sessions) {
  std::vector<std::shared_future<unsigned>> ends;
  for (auto& s : sessions) ends.push_back(s->terminate(false));
  for (auto& f : ends) f.wait();
  sessions.clear();
}

// Connects `count` sessions with `threads` connecting threads; answers the seconds it took.
double connectMany(StackRuntime& runtime, const EndPoint& endPoint, const std::string& prefix, std::size_t count,
                   std::size_t threads, std::vector<std::shared_ptr<Session>>& out) {
  // One slot per index: a worker writes only the slots whose index it drew, so the vector needs no
  // lock. A failed connection leaves its slot null.
  std::vector<std::shared_ptr<Session>> made(count);
  std::atomic<std::size_t> next{0};
  std::mutex failureMutex;
  std::string failure;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // fetch_add hands out each index once, and a worker stops at its first index that is not
      // below `count`. With 200 sessions and 8 threads the counter ends at 208.
      for (std::size_t i; (i = next.fetch_add(1)) < count;) {
        try {
          made[i] = connectOne(runtime, endPoint, prefix + std::to_string(i));
        } catch (const std::exception& e) {
          // The exception is caught here because one that escaped a std::thread would terminate
          // the process. The last message recorded is the one thrown after the joins.
          const std::lock_guard<std::mutex> lock(failureMutex);
          failure = e.what();
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = secondsSince(start);
  // Runs before the failure check, so `out` receives the sessions that did connect, in index
  // order, even when this function then throws.
  for (auto& s : made)
    if (s) out.push_back(std::move(s));
  if (!failure.empty()) throw std::runtime_error(failure);
  return seconds;
}

// The throughput case: `threads` sending threads, thread t on sessions[t % sessions.size()],
// `count` envelopes in all to the server's sink; seconds from the first post until the server
// reported the last one delivered.
class Sender {
 public:
  Sender(StackRuntime& runtime, ServerProcess& server) : runtime_(runtime), server_(server) {}

  double run(const std::vector<std::shared_ptr<Session>>& sessions, std::size_t threads, std::size_t payload,
             std::uint64_t count) {
    // The server must have confirmed the expected count before the first envelope is posted,
    // because its later "done" depends on that number.
    if (server_.request("expect " + std::to_string(count)) != "ok") throw std::runtime_error("server refused");
    // One immutable payload is shared by all envelopes, which keeps building payloads out of the
    // measured time.
    const auto message = boost::make_shared<const example::Payload>(std::string(payload, 'p'));
    const exchange::Address source(runtime_.exchange()->getName(), replyQueueName);
    // Each thread waits for its previous flush once a window of bytes has been written since, so
    // that no more than about two windows wait in the stream's buffers.
    const std::uint64_t window = std::clamp<std::uint64_t>((4u << 20) / std::max<std::size_t>(payload, 1), 2, 4096);
    // The extra place is for the main thread, so the clock starts only once every worker exists
    // and has looked up its destination and stream.
    std::barrier ready(static_cast<std::ptrdiff_t>(threads + 1));
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      // The remainder goes to the first threads, one each: 10 envelopes over 4 threads are 3, 3, 2
      // and 2.
      const std::uint64_t mine = count / threads + (t < count % threads ? 1 : 0);
      // With fewer sessions than threads the sessions are shared; in the four-thread shape all
      // four threads post to the same one.
      const auto& s = sessions[t % sessions.size()];
      workers.emplace_back([this, &ready, &source, message, mine, window, s] {
        const exchange::Address destination(s->partnerName(), sinkQueueName);
        const auto stream = s->serializationStream();
        ready.arrive_and_wait();
        std::future<bool> previous;
        for (std::uint64_t i = 1; i <= mine; ++i) {
          runtime_.exchange()->submit(exchange::Envelope(message, exchange::Routing(destination, source)));
          if (i % window == 0) {
            auto current = stream->flush(false);
            // Waiting for the flush before the current one lets a thread go on posting while its
            // newest window is still being written. The wait is bounded, and its outcome is not
            // used: whether the run is complete is decided by the server's report.
            if (previous.valid()) previous.wait_for(std::chrono::seconds(60));
            previous = std::move(current);
          }
        }
      });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    // The joins only show that everything was posted; the measured time ends with the server's
    // line below.
    for (auto& w : workers) w.join();
    const std::string done = server_.awaitLine(std::chrono::seconds(120));
    if (done != "done") throw std::runtime_error("server: " + done);
    return secondsSince(start);
  }

 private:
  StackRuntime& runtime_;
  ServerProcess& server_;
};

// Request/reply between two queues: the client's reply queue posts the next request to the
// server's echo queue as soon as the previous reply is delivered to it; one sample per trip.
class RequestReply {
 public:
  RequestReply(StackRuntime& runtime, std::size_t payload) : runtime_(runtime), message_(boost::make_shared<const example::Payload>(std::string(payload, 'r'))) {
    // The callback holds a bare `this`, so the object must stay where it is and outlive the
    // running queue.
    queue_ = ConsumerQueue::start(runtime.exchange(), replyQueueName,
                                  [this](const exchange::Envelope&) { privateArrived(); });
  }
  // Stops the queue before the members its callback uses are destroyed.
  ~RequestReply() { queue_->stop(); }

  // Everything the callback touches is set before the first post, because from then on replies
  // change it without a lock; one request in flight at a time keeps that orderly. `count` must be
  // at least 1, since the first post is unconditional and `left_` is decremented before it is
  // tested.
  std::vector<double> run(const std::shared_ptr<Session>& s, std::uint64_t count) {
    destination_ = exchange::Address(s->partnerName(), echoQueueName);
    samples_.clear();
    samples_.reserve(count);
    left_ = count;
    // A promise can be fulfilled only once, so each run needs a new one.
    done_ = std::promise<void>();
    auto finished = done_.get_future();
    privatePost();
    if (finished.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      throw std::runtime_error("request/reply: replies stopped arriving");
    return samples_;
  }

 private:
  void privatePost() {
    // Stamped before the submit, since the reply may be delivered before submit has returned.
    sent_ = Clock::now();
    runtime_.exchange()->submit(exchange::Envelope(
        message_, exchange::Routing(destination_, exchange::Address(runtime_.exchange()->getName(), replyQueueName))));
  }

  void privateArrived() {
    // The sample is taken first, so that bookkeeping and the next post do not count towards this
    // trip. For a count of 3, run posts once and this method twice; the third reply fulfils the
    // promise instead.
    samples_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_).count());
    if (--left_ == 0) {
      done_.set_value();
      return;
    }
    privatePost();
  }

  StackRuntime& runtime_;
  const boost::shared_ptr<const example::Payload> message_;
  boost::shared_ptr<ConsumerQueue> queue_;
  exchange::Address destination_;
  std::vector<double> samples_;
  std::uint64_t left_ = 0;
  Clock::time_point sent_;
  std::promise<void> done_;
};

std::vector<double> pings(const std::shared_ptr<Session>& s, std::uint64_t count) {
  std::vector<double> samples;
  samples.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    // get() blocks until this ping is answered, so pings never overlap, and it passes on an
    // exception stored in the future.
    s->ping("bench").get();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return samples;
}

struct ServerStats {
  long rssKiB = 0;
  long threads = 0;
  long sessions = 0;
};

ServerStats serverStats(ServerProcess& server) {
  // The answer is read as three pairs of a word and a number. The words are skipped without a
  // check, so the order of resident KiB, threads and sessions is what counts.
  std::istringstream in(server.request("stats"));
  ServerStats s;
  std::string word;
  in >> word >> s.rssKiB >> word >> s.threads >> word >> s.sessions;
  return s;
}

// Waits until the server holds no more than `sessions` live sessions (ended ones are reaped
// in the background).
void awaitServerSessions(ServerProcess& server, long sessions) {
  // After 60 seconds the wait ends without an error, and the caller is not told that sessions are
  // left.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (serverStats(server).sessions > sessions && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void progress(const std::string& text) { std::fprintf(stderr, "  %s\n", text.c_str()); }

void runMedium(const BenchConfig& config, StackRuntime& runtime, ServerProcess& server, const std::string& medium,
               const EndPoint& endPoint, Results& results) {
  std::vector<std::shared_ptr<Session>> sessions;
  // At least one session is connected even for a fan-out of 0, because front() is used below.
  connectMany(runtime, endPoint, "t-" + medium + "-", std::max<std::size_t>(config.sessionFanOut, 1), 1, sessions);
  Sender sender(runtime, server);
  // This is the first of the fan-out sessions, not a further connection; the one-thread,
  // four-thread and latency cases all use it.
  const std::vector<std::shared_ptr<Session>> one{sessions.front()};
  struct Shape {
    std::string key;
    std::string name;
    const std::vector<std::shared_ptr<Session>>* sessions;
    std::size_t threads;
  };
  // The shapes point to the local vectors, which must stay unchanged until the loop is done. The
  // names "stack" and "stack N sessions" are also the keys by which addVerdicts finds these
  // figures, so both places must agree.
  const std::vector<Shape> shapes{
      {"1", "stack", &one, 1},
      {"4", "stack 4 threads", &one, 4},
      {"sessions", "stack " + std::to_string(sessions.size()) + " sessions", &sessions, sessions.size()}};
  for (const Shape& shape : shapes) {
    if (!config.wants("throughput") && !config.wants("throughput-" + shape.key)) continue;
    for (std::size_t size : config.sizes) {
      try {
        // The trial carries about 32 MiB within 16 to 100000 envelopes: 100 B gives 335544, cut to
        // 100000; 64 KiB gives 512; 1 MiB gives 32. The upper limit handed to ratesOf is 2 GiB of
        // payload, 2048 envelopes at 1 MiB, but not below 16.
        const std::uint64_t trial = std::clamp<std::uint64_t>((32u << 20) / size, 16, 100000);
        auto rates = ratesOf([&](std::uint64_t n) { return sender.run(*shape.sessions, shape.threads, size, n); },
                             trial, config.plan, std::max<std::uint64_t>(16, (2048ull << 20) / size));
        addThroughput(results, medium, shape.name, size, rates, "envelopes/s");
        progress(medium + " " + shape.name + " " + sizeText(size) + ": " +
                 siText(results.find("throughput", medium, shape.name, size, "envelopes/s")->summary.median) +
                 " envelopes/s");
      } catch (const std::exception& e) {
        // Caught per size, so one failing payload size costs only its own figure.
        results.addNote(medium + " " + shape.name + " " + sizeText(size) + " failed: " + e.what());
        progress(medium + " " + shape.name + " " + sizeText(size) + " failed: " + e.what());
      }
    }
  }

  if (config.wants("latency")) {
    try {
      // A warm-up whose samples are dropped; the request/reply pair below gets the same number of
      // trips.
      pings(one.front(), 200);
      std::vector<std::vector<double>> runs;
      for (int r = 0; r < config.plan.runs; ++r) runs.push_back(pings(one.front(), config.pings));
      addLatency(results, medium, "Session::ping", runs);
    } catch (const std::exception& e) {
      results.addNote(medium + " ping failed: " + e.what());
    }
    try {
      // Uses the same 64 bytes as the raw ping-pong, with which its median is compared. The pair
      // lives only inside this block, so its reply queue is stopped before the sessions close.
      RequestReply pair(runtime, 64);
      pair.run(one.front(), 200);
      std::vector<std::vector<double>> runs;
      for (int r = 0; r < config.plan.runs; ++r) runs.push_back(pair.run(one.front(), config.pings));
      addLatency(results, medium, "request/reply 64 B", runs);
    } catch (const std::exception& e) {
      results.addNote(medium + " request/reply failed: " + e.what());
    }
    progress(medium + " latency done");
  }
  closeAll(sessions);
  // The next medium or the session cases should start from a server that holds no sessions of this
  // one.
  awaitServerSessions(server, 0);
}

void runSessions(const BenchConfig& config, StackRuntime& runtime, ServerProcess& server, const std::string& medium,
                 const EndPoint& endPoint, Results& results) {
  for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
    const std::string name = threads == 1 ? "connect, 1 thread" : "connect, " + std::to_string(threads) + " threads";
    std::vector<double> rates;
    try {
      std::string warmups;
      // Negative values of `r` are the warm-ups: with two of them the loop runs over -2 and -1,
      // whose rates go only into a note, and then over the counted runs from 0.
      for (int r = -config.connectWarmups; r < config.plan.runs; ++r) {
        std::vector<std::shared_ptr<Session>> made;
        // The thread count and `r` in the prefix give each run's sessions aliases of their own,
        // such as "c1-0-5" for the sixth session of the first counted run.
        const double seconds = connectMany(runtime, endPoint, "c" + std::to_string(threads) + "-" + std::to_string(r) + "-",
                                           config.connects, threads, made);
        const double rate = double(config.connects) / seconds;
        if (r < 0) {
          warmups += (warmups.empty() ? "" : ", ") + siText(rate);
        } else {
          rates.push_back(rate);
        }
        // Closing comes after the rate was taken, so tearing sessions down is not part of the
        // set-up figure.
        closeAll(made);
        awaitServerSessions(server, 0);
      }
      if (!warmups.empty()) results.addNote(medium + " " + name + ": warm-up run(s), not counted: " + warmups + " set-ups/s");
      results.add({"sessions", medium, name, 0, "set-ups/s", Summary::of(rates)});
      progress(medium + " " + name + ": " + siText(Summary::of(rates).median) + " set-ups/s");
    } catch (const std::exception& e) {
      results.addNote(medium + " " + name + " failed: " + e.what());
    }
  }

  const int runs = std::max(1, config.idleRuns);
  std::vector<double> serverKiB, serverThreads, clientKiB, clientThreads;
  try {
    for (int r = 0; r < runs; ++r) {
      // Both processes are read before the sessions exist, so that only the growth is charged to
      // them.
      const ServerStats before = serverStats(server);
      const auto [clientRssBefore, clientThreadsBefore] = residentKiBAndThreads();
      std::vector<std::shared_ptr<Session>> idle;
      // The eight threads only shorten the preparation; the seconds returned are not used here.
      connectMany(runtime, endPoint, "i" + std::to_string(r) + "-", config.idleSessions, 8, idle);
      // A server session counts once the server has handed it on; its monitor thread starts
      // after the hello reply has left, so the figures are read a little later still.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      // Compares with the number before connecting, so sessions already present do not count as
      // new ones. After 30 seconds the figures are read anyway.
      while (serverStats(server).sessions < before.sessions + long(config.idleSessions) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const ServerStats after = serverStats(server);
      const auto [clientRssAfter, clientThreadsAfter] = residentKiBAndThreads();
      const double n = double(config.idleSessions);
      // Growth divided by sessions: 51200 KiB more for 400 sessions is 128 KiB each. The
      // subtraction is signed, so a process that shrank gives a negative figure.
      serverKiB.push_back(double(after.rssKiB - before.rssKiB) / n);
      serverThreads.push_back(double(after.threads - before.threads) / n);
      clientKiB.push_back(double(clientRssAfter - clientRssBefore) / n);
      clientThreads.push_back(double(clientThreadsAfter - clientThreadsBefore) / n);
      closeAll(idle);
      awaitServerSessions(server, 0);
    }
    // addVerdicts builds this same text to find the memory figure; a change here must be made
    // there too.
    const std::string name = std::to_string(config.idleSessions) + " idle, server";
    results.add({"sessions", medium, name, 0, "KiB/session", Summary::of(serverKiB)});
    results.add({"sessions", medium, name, 0, "threads/session", Summary::of(serverThreads)});
    const std::string clientName = std::to_string(config.idleSessions) + " idle, client";
    results.add({"sessions", medium, clientName, 0, "KiB/session", Summary::of(clientKiB)});
    results.add({"sessions", medium, clientName, 0, "threads/session", Summary::of(clientThreads)});
    progress(medium + " idle sessions: " + siText(Summary::of(serverKiB).median) + " KiB/session on the server");
  } catch (const std::exception& e) {
    results.addNote(medium + " idle sessions failed: " + e.what());
  }
}

}  // namespace

void runStack(const BenchConfig& config, const std::string& program, Results& results) {
  // The arguments are positional: the server program takes the first as its pool thread count and
  // compares the second with "lend".
  ServerProcess server(program, "stack", {std::to_string(config.poolThreads), config.localLending ? "lend" : "copy"});
  std::istringstream ready(server.readyText());
  std::string tcpText, localText;
  // The ready line holds the TCP end point first and the local one second, separated by white
  // space.
  ready >> tcpText >> localText;
  // Declared after `server`, so it is destroyed first and the client side is gone before the
  // server process object.
  StackRuntime runtime("bench-client", config.poolThreads);
  const EndPoint defaults = EndPoint::pipe("");
  for (const std::string& medium : config.media) {
    // The condition does not depend on the medium, so the break skips this whole pass when neither
    // case is wanted.
    if (!config.wantsAny("throughput") && !config.wants("latency")) break;
    const EndPoint endPoint = EndPoint::toEndPoint(medium == "tcp" ? tcpText : localText, defaults);
    runMedium(config, runtime, server, medium, endPoint, results);
  }
  for (const std::string& medium : config.media) {
    if (!config.wants("sessions")) break;
    const EndPoint endPoint = EndPoint::toEndPoint(medium == "tcp" ? tcpText : localText, defaults);
    runSessions(config, runtime, server, medium, endPoint, results);
  }
}

}  // namespace bench::stack
