/*
 * Runs the server side of the benchmark until the control channel ends it. Accepted sessions are
 * owned by a Reaper, which moves one from its live map to a queue when its termination handler
 * fires and finishes the termination on its own thread. Envelopes take a separate path through the
 * sink and echo queues, while the calling thread loops over control commands.
 */
#include "bench/stack/StackServer.hpp"

#include "bench/stack/StackRuntime.hpp"

#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionServer.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace bench::stack {

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
using session::Session;
using session::SessionServer;
using foundation::vorant::common::NetProtocol;

// Server sessions whose partner ended them are terminated and released on a thread of their own
// (never on their monitor thread, which must not wait for its own termination).
class Reaper {
 public:
  Reaper() : thread_([this] { privateRun(); }) {}
  ~Reaper() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }

  void add(std::shared_ptr<Session> s) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // std::move is only a cast here, so s.get() still yields the key; ownership passes in the
    // assignment itself.
    live_[s.get()] = std::move(s);
  }

  void ended(const Session* s) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto it = live_.find(s);
      // endAll() may already have taken the session out of the map; it then does the waiting
      // itself and nothing is queued. The pointer serves only as a key and is not dereferenced.
      if (it == live_.end()) return;
      ended_.push_back(std::move(it->second));
      live_.erase(it);
    }
    ready_.notify_all();
  }

  std::size_t live() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }

  /// Terminates every live session and waits for all of them.
  void endAll() {
    std::map<const Session*, std::shared_ptr<Session>> all;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      all.swap(live_);
    }
    // The first pass starts every termination so that they can overlap; the second waits for each
    // in turn.
    for (auto& [key, s] : all) s->terminate(false);
    for (auto& [key, s] : all) s->terminate(false).wait();
  }

 private:
  void privateRun() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !ended_.empty(); });
      // Stopping alone does not end the loop: with two sessions still queued, both are terminated
      // and the third pass returns.
      if (ended_.empty()) return;
      std::shared_ptr<Session> s = std::move(ended_.front());
      ended_.pop_front();
      // Waiting and releasing happen without the mutex, so add(), ended() and live() are not held
      // up by a slow termination.
      lock.unlock();
      s->terminate(false).wait();
      s.reset();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::map<const Session*, std::shared_ptr<Session>> live_;
  std::deque<std::shared_ptr<Session>> ended_;
  bool stopping_ = false;
  // Declared last, so the mutex, condition, containers and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

}  // namespace

int serveStack(LineChannel& control, std::size_t poolThreads) {
  StackRuntime runtime("bench-server", poolThreads);
  std::mutex controlMutex;
  auto say = [&control, &controlMutex](const std::string& line) {
    const std::lock_guard<std::mutex> lock(controlMutex);
    control.writeLine(line);
  };

  std::atomic<std::uint64_t> expected{0};
  std::atomic<std::uint64_t> received{0};
  auto sink = ConsumerQueue::start(runtime.exchange(), sinkQueueName, [&](const exchange::Envelope&) {
    const std::uint64_t n = received.fetch_add(1, std::memory_order_relaxed) + 1;
    // Equality makes this fire once per run: after "expect 3" the third arrival writes "done" and
    // a fourth does not. Before the first command expected is 0, which n, starting at 1, does not
    // match.
    if (n == expected.load(std::memory_order_relaxed)) say("done");
  });
  const auto& ex = runtime.exchange();
  auto echo = ConsumerQueue::start(runtime.exchange(), echoQueueName, [&ex](const exchange::Envelope& envelope) {
    const exchange::Routing& routing = envelope.getRouting();
    ex->submit(exchange::Envelope(envelope.getMessage(), exchange::Routing(routing.getSource(), routing.getDestination()),
                                  envelope.getStreamID()));
  });

  auto reaper = std::make_unique<Reaper>();
  Reaper* sessions = reaper.get();
  auto server = SessionServer::create(
      {SessionServer::tempEndPoint(NetProtocol::TCP), SessionServer::tempEndPoint(NetProtocol::NamedPipe)},
      runtime.pool(), [](const SessionServer::TransportException& e) {
        std::fprintf(stderr, "bench server: connection failed: %s\n", e.what());
      });
  server->acceptAll(
      [sessions](std::shared_ptr<Session> s, bool last) -> std::pair<SessionServer::TerminationHandler,
                                                                      SessionServer::ErrorHandler> {
        if (last || !s) return {};
        const Session* key = s.get();
        // Registered before the handlers are handed back, so ended() can find the key.
        sessions->add(std::move(s));
        return {[sessions, key] { sessions->ended(key); }, [](const SessionServer::TransportException&) {}};
      },
      {}, {});
  const auto endPoints = server->endPoints();
  say("ready " + endPoints.at(0).toNarrowString() + " " + endPoints.at(1).toNarrowString());

  // A failed or timed-out read leaves the loop and takes the same shutdown path as "quit".
  for (std::string line; control.readLine(line, std::chrono::hours(24));) {
    if (line == "quit") break;
    if (line.rfind("expect ", 0) == 0) {
      received = 0;
      expected = std::stoull(line.substr(7));
      say("ok");
    } else if (line == "stats") {
      const auto [rss, threads] = residentKiBAndThreads();
      say("rss " + std::to_string(rss) + " threads " + std::to_string(threads) + " sessions " +
          std::to_string(sessions->live()));
    } else {
      say("unknown " + line);
    }
  }
  server->terminate();
  reaper->endAll();
  // Joins the reaper thread once it has worked through sessions that had ended earlier, which
  // endAll() does not cover.
  reaper.reset();
  // The handlers refer to locals of this function, so both consumer threads must be joined before
  // it returns.
  sink->stop();
  echo->stop();
  return 0;
}

}  // namespace bench::stack
