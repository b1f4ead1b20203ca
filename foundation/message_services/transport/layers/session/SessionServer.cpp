#include "foundation/message_services/transport/layers/session/SessionServer.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/HandshakeStream.hpp"
#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/common/i18n.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/carrier/media/tcputil.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>

namespace foundation::msg_svc::transport::layers::session {

namespace asio = boost::asio;
namespace common = foundation::vorant::common;
namespace media = foundation::vorant::carrier::media;
namespace level = foundation::log::level;
using serialization::SerializationStream;

namespace {

constexpr const char* errorReadingType = "Error reading transport type";
constexpr const char* closedUnexpectedly = "Connection attempt closed unexpectedly";
constexpr const char* childServiceClosed = "Connection request for async Boost transport closed unexpectedly";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The handlers of `acceptAll` and the limits in force, shared by every connection accepted under
// them; never changed once made.
struct SessionServer::Handlers {
  SessionHandler onSession;
  AcceptedHandler onAccepted;
  ChildServiceHandler onChildService;
  std::chrono::milliseconds typeByteTimeout;
  std::chrono::milliseconds helloTimeout;
};

// One carrier server, whatever its medium.
struct SessionServer::CarrierServer {
  std::function<void()> start;
  std::function<std::shared_future<void>()> stop;
  EndPoint endPoint;
};

// The connections of one carrier server that have not been handed on yet, and its last call
// while some are: the last call is passed on only once every one of them is done, so that no
// session of that carrier server follows its (empty, true).
struct SessionServer::Track {
  std::mutex mutex;  // guards the fields below
  std::size_t inFlight = 0;
  std::shared_ptr<const Handlers> pendingLast;  // set: the last call waits for inFlight == 0

  void begin() {
    std::lock_guard lock(mutex);
    ++inFlight;
  }
  // A connection was handed on or dropped; the waiting last call follows the last of them.
  void end() {
    std::shared_ptr<const Handlers> last;
    {
      std::lock_guard lock(mutex);
      if (--inFlight == 0) last = std::move(pendingLast);
    }
    if (last) SessionServer::privateDeliverLast(last);
  }
  // A connection went without finishing (its pool was stopped under it): no handler is called
  // from there, and a waiting last call is dropped with the pool.
  void abandon() {
    std::lock_guard lock(mutex);
    if (--inFlight == 0) pendingLast.reset();
  }
  void lastCall(const std::shared_ptr<const Handlers>& handlers) {
    {
      std::lock_guard lock(mutex);
      if (inFlight != 0) {
        pendingLast = handlers;
        return;
      }
    }
    SessionServer::privateDeliverLast(handlers);
  }
};

// ---------------------------------------------------------------------------------------------
// A few threads of the server's own for the blocking server handshakes. Threads are made when
// work arrives and none is idle, up to the limit; they end when the executor goes. The executor
// may be destroyed on one of its own threads (a job held the last reference to the server):
// that thread is then detached and leaves by itself.
class SessionServer::HandshakeExecutor {
 public:
  explicit HandshakeExecutor(std::size_t maxThreads) : state_(std::make_shared<State>()), maxThreads_(maxThreads) {}

  ~HandshakeExecutor() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      threads.swap(threads_);
    }
    state_->wake.notify_all();
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  HandshakeExecutor(const HandshakeExecutor&) = delete;
  HandshakeExecutor& operator=(const HandshakeExecutor&) = delete;

  /// Runs `job` on an executor thread, never inline. Throws std::system_error when no thread
  /// exists and none can be made (the job is then dropped).
  void post(std::function<void()>&& job) {
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (state_->idle == 0 && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([state = state_] { run(*state); });
      } catch (...) {
        if (threads_.empty()) {
          state_->jobs.pop_back();
          throw;
        }
      }
      return;
    }
    lock.unlock();
    state_->wake.notify_one();
  }

 private:
  struct State {
    std::mutex mutex;  // guards everything below, and the executor's threads_
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool closed = false;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      ++state.idle;
      state.wake.wait(lock, [&state] { return state.closed || !state.jobs.empty(); });
      --state.idle;
      if (state.jobs.empty()) return;
      std::function<void()> job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs report their own failures; nothing may leave the thread.
      }
      job = nullptr;  // its captures go here, outside the lock (maybe the executor with them)
      lock.lock();
    }
  }

  const std::shared_ptr<State> state_;  // shared with the threads
  std::vector<std::thread> threads_;
  const std::size_t maxThreads_;
};

// ---------------------------------------------------------------------------------------------
// One accepted connection until it is handed on: the type byte loop, the wait for the first hello
// byte, the read of the whole hello and the server handshake. Every step on the socket runs on
// the connection's strand, bounded by its one timer; an answer byte goes out by a send that never
// blocks, so the wait for the next step starts without a hand-off. The hello is read by the
// serialization stream without a thread waiting for it; the blocking steps (the session handler,
// the accepted handler, the cleanup of a failed handshake, which waits for the stream and the
// session to end) run on the server's handshake executor.
//
// With the answer 3 the strand makes the server session. When the hello is in by then (a partner
// that wrote it without waiting for the answer; this library's client waits for it) it starts
// the session handler on a handshake thread first and makes the stack while that thread wakes;
// otherwise it makes the stack (work that never waits, done while the partner reads the answer
// and makes its own) and waits for the hello to begin, then starts the handler. Either way it starts the read of the hello, which it runs
// itself on the strand's thread: the stack's byte stream is held for the handshake
// (HandshakeStream) until that first read has been made, so the hello that is in whole is decoded
// there without a pool thread's wake-up. Whichever of the two parts ends last goes on with the
// handshake. When that is the read (a pool thread), the handshake from the
// hello runs there as far as the hello reply and the monitor thread: the negotiation, the postal
// carrier and the reply's write never wait for the partner; it takes the session's lock only if
// it is free at once, and hands everything else to the executor.
//
//   phase        timer expiry
//   negotiating  closes the socket (through the stack's byte stream once that is made, since it
//                owns the socket from then on): the pending read, write or wait fails
//   handshaking  terminates the serialization stream if the hello has not been read yet
template <class Medium>
class SessionServer::Connection : public std::enable_shared_from_this<Connection<Medium>> {
 public:
  Connection(std::shared_ptr<SessionServer> server, std::shared_ptr<const Handlers> handlers,
             std::shared_ptr<Track> track, std::shared_ptr<Medium> medium)
      : server_(std::move(server)),
        handlers_(std::move(handlers)),
        track_(std::move(track)),
        medium_(std::move(medium)),
        strand_(asio::make_strand(server_->pool_->ioContext())),
        timer_(strand_) {
    track_->begin();
  }

  ~Connection() {
    if (!finished_.exchange(true)) track_->abandon();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the accept handler's pool thread the strand, new and idle, runs the first step there and
  // then, without a hand-off to another pool thread; anywhere else the step is posted to it.
  void start() {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->privateReadType(); });
  }

 private:
  static constexpr bool isTcp = std::is_same_v<Medium, media::TcpSocket>;

  // The connection has been handed on or dropped: the carrier server's count goes down.
  void privateFinish() {
    if (!finished_.exchange(true)) track_->end();
  }

  void privateFail(const std::string& text) {
    server_->privateReportError(text);
    privateFinish();
  }

  // On the strand: (re)arms the limit; an older arming no longer counts. A limit beyond the
  // clock's range ends at its last instant instead of overflowing. The timer itself is set again
  // only when the new limit ends before its wait does: otherwise the wait under way ends first
  // and waits on for the rest (privateOnTimer). Setting a waiting timer cancels its wait, and that
  // completion wakes a pool thread for nothing; a connection arms several limits in a row.
  void privateArm(std::chrono::milliseconds limit) {
    using Clock = asio::steady_timer::clock_type;
    const auto now = Clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
      deadline_ = Clock::time_point::max();
    } else {
      deadline_ = now + limit;
    }
    armed_ = true;
    if (timerWaiting_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);
    privateWaitTimer();
  }

  // On the strand: the limit no longer applies. A wait under way ends at its time and finds it
  // disarmed; it holds the connection only weakly, and the timer goes with the connection.
  void privateDisarm() { armed_ = false; }

  // On the strand: one wait of the timer until its expiry. The wait holds the connection weakly:
  // whenever a limit matters, the step it bounds holds the connection.
  void privateWaitTimer() {
    timerWaiting_ = true;
    const unsigned wait = ++timerWaits_;
    timer_.async_wait([weak = this->weak_from_this(), wait](const boost::system::error_code& error) {
      if (const auto self = weak.lock()) self->privateOnTimer(error, wait);
    });
  }

  // On the strand: a wait of the timer ended (`wait` counts the waits; an older one was replaced).
  void privateOnTimer(const boost::system::error_code& error, unsigned wait) {
    if (wait != timerWaits_) return;
    timerWaiting_ = false;
    if (error || !armed_) return;
    if (asio::steady_timer::clock_type::now() < deadline_) {
      timer_.expires_at(deadline_);
      privateWaitTimer();
      return;
    }
    armed_ = false;
    privateExpired();
  }

  void privateExpired() {
    if (!handshaking_) {
      server_->logger_.log(level::trace, "SessionServer::Connection: time limit passed, closing the connection");
      if (!direct_) {
        // The type byte exchange: the connection alone uses the medium, on this strand.
        medium_->close();
        return;
      }
      // The stack is made and waits for the hello: its byte stream owns the socket now, so the
      // socket is closed through it (which ends the wait for the hello), and nothing on this
      // strand touches the socket from here on.
      closing_ = true;
      direct_->close();
      return;
    }
    std::shared_ptr<SerializationStream> stream;
    {
      std::lock_guard lock(watchMutex_);
      if (helloRead_) return;  // the rest of the handshake no longer waits for the partner
      expired_ = true;
      stream = watchedStream_.lock();
    }
    if (stream) {
      server_->logger_.log(level::trace, "SessionServer::Connection: no hello in time, ending the handshake");
      stream->terminate();
    }
  }

  void privateReadType() {
    privateArm(handlers_->typeByteTimeout);
    // The partner writes its type byte as soon as it is connected: often it is in already, and
    // then it is taken at once, without a wait in the reactor and a hand-off to another thread.
    for (;;) {
      const auto n = ::recv(medium_->socket().native_handle(), &byte_, 1, MSG_DONTWAIT);
      if (n == 1) return privateOnType({}, 1);
      if (n < 0 && errno == EINTR) continue;
      break;  // nothing yet, or the end or a failure, which the read below reports
    }
    asio::async_read(medium_->socket(), asio::buffer(&byte_, 1),
                     asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                      const boost::system::error_code& error, std::size_t bytes) {
                       self->privateOnType(error, bytes);
                     }));
  }

  // On the strand. The timer stays armed until the answer has gone out (the next step re-arms it,
  // which ends the older arming), so that its cancellation does not delay the answer.
  void privateOnType(const boost::system::error_code& error, std::size_t bytes) {
    if (error || bytes != 1) {
      privateDisarm();
      privateFail(errorReadingType);
      return;  // the medium closes with the connection
    }
    const auto type = static_cast<common::TransportType>(byte_);
    server_->logger_.log(level::trace, "SessionServer::Connection: transport type ", common::toString(type));
    if (type == common::TransportType::Layered) {
      privateAnswer(common::TransportType::Layered, [](Connection& self, bool written) {
        if (!written) return self.privateFail(closedUnexpectedly);
        self.privateAwaitHello();
      });
    } else if (type == common::TransportType::AsyncBoost && handlers_->onChildService) {
      privateAnswer(common::TransportType::AsyncBoost, [](Connection& self, bool written) {
        self.privateDisarm();
        if (!written) return self.privateFail(childServiceClosed);
        self.privateHandToChildService();
      });
    } else if (++refused_ > maxRefusedTypeBytes) {
      privateDisarm();
      privateFail(errorReadingType);  // the medium closes with the connection
    } else {
      // Refused; the partner may propose another type on the same connection.
      privateAnswer(common::TransportType::Refused, [](Connection& self, bool) { self.privateReadType(); });
    }
  }

  // On the strand: writes one answer byte, then `next(self, written)`, which re-arms or disarms
  // the timer. The byte goes out at once by a send that never blocks (the socket is used on this
  // strand only, and only the strand's timer closes it), so that `next` follows without a
  // hand-off; only a full send buffer leaves the byte to an asynchronous write within the type
  // byte limit.
  template <class Next>
  void privateAnswer(common::TransportType answer, Next next) {
    answer_ = common::toByte(answer);
    switch (privateSendNow(answer_)) {
      case Sent::sent:
        next(*this, true);
        return;
      case Sent::failed:
        privateDisarm();
        next(*this, false);
        return;
      case Sent::wouldBlock:
        break;
    }
    privateArm(handlers_->typeByteTimeout);
    asio::async_write(medium_->socket(), asio::buffer(&answer_, 1),
                      asio::bind_executor(strand_, [self = this->shared_from_this(), next](
                                                       const boost::system::error_code& error, std::size_t bytes) {
                        self->privateDisarm();
                        next(*self, !error && bytes == 1);
                      }));
  }

  // What a send that never blocks did with one byte.
  enum class Sent { sent, wouldBlock, failed };

  // On the strand: sends one byte without blocking and without a broken-pipe signal.
  Sent privateSendNow(const std::uint8_t& byte) {
    for (;;) {
      const auto n = ::send(medium_->socket().native_handle(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == 1) return Sent::sent;
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Sent::wouldBlock : Sent::failed;
    }
  }

  void privateHandToChildService() {
    try {
      auto socket = medium_->release();
      if constexpr (isTcp) {
        async::doTcpServerHandshake(server_->pool_, std::move(socket), handlers_->onChildService);
      } else {
        async::doNamedPathServerHandshake(server_->pool_, std::move(socket), handlers_->onChildService);
      }
    } catch (const std::exception& e) {
      server_->privateReportError(std::string(childServiceClosed) + "\nbecause: " + e.what());
    }
    privateFinish();
  }

  // What a peek found on a socket that was reported readable.
  enum class Readable { data, nothing, closed };

  // On the strand: the limit for the hello starts with the answer; no thread waits for it. A
  // partner that wrote its hello without waiting for the answer has it in by now: then the
  // session handler starts on a handshake thread at once, and this thread makes the stack and
  // reads the hello while that thread wakes and runs the handler. Otherwise (this library's
  // client waits for the answer) the stack and server session are made now, while the partner
  // makes its own and writes its hello (work that never waits), so that the hello's read can
  // start as soon as the hello begins.
  void privateAwaitHello() {
    privateArm(handlers_->helloTimeout);
    try {
      session_ = Session::create(SessionType::Server, server_->pool_, "");
    } catch (const std::exception& e) {
      privateDisarm();
      privateFail(std::string(closedUnexpectedly) + "\nbecause: " + e.what());
      return;
    }
    if (privatePeek() == Readable::data) {
      privateBeginHello();
      return;
    }
    std::string noStack = privateMakeStack();
    if (!noStack.empty()) {
      privateDisarm();
      privateFail(std::move(noStack));
      return;
    }
    privateWaitForHello();
  }

  // On the strand: makes the stack over the connection's socket (direct_ and waitingStream_);
  // answers the failure text, or empty when it is made.
  std::string privateMakeStack() {
    try {
      direct_ = HandshakeStream::create(
          foundation::vorant::carrier::stream::AsyncStream<Medium>::create(medium_, server_->pool_));
      waitingStream_ = createSessionStream(direct_, SessionType::Server, session_, "", "");
      return {};
    } catch (const std::exception& e) {
      waitingStream_.reset();
      direct_.reset();
      return std::string(closedUnexpectedly) + "\nbecause: " + e.what();
    }
  }

  // On the strand: waits until the socket is readable. Readable also means the end of the
  // connection, and a wake-up may come without anything to read (a readiness already used up):
  // a peek that never blocks tells the three apart, and the last waits again under the same limit.
  // A connection that ends here drops its unused stack (nothing has started on it).
  void privateWaitForHello() {
    medium_->socket().async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand_, [self = this->shared_from_this()](const boost::system::error_code& error) {
          const Readable readable = error || self->closing_ ? Readable::closed : self->privatePeek();
          if (readable == Readable::nothing) {
            self->privateWaitForHello();
            return;
          }
          if (readable == Readable::closed) {
            self->privateDisarm();
            self->waitingStream_.reset();
            self->direct_.reset();
            self->privateFail(closedUnexpectedly);
            return;
          }
          self->privateBeginHello();
        }));
  }

  // On the strand: whether a byte waits on the socket, without taking it and without blocking.
  Readable privatePeek() {
    std::uint8_t first = 0;
    for (;;) {
      const auto n = ::recv(medium_->socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return Readable::data;
      if (n == 0) return Readable::closed;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Readable::nothing : Readable::closed;
    }
  }

  // How the read of the hello ended.
  enum class HelloRead { read, canceled, unreadable };

  // On the strand, once the hello has begun: the session handler on a handshake thread, and in
  // parallel the read of the whole hello (no thread waits for it), over the stack made before
  // the wait or (the hello was in at once) made now, after the handler's start. The part that
  // ends last goes on with the handshake (privatePartDone). The timer keeps running: from now on
  // it watches the hello.
  void privateBeginHello() {
    handshaking_ = true;
    std::string noHandler;
    try {
      server_->executor_->post([self = this->shared_from_this()] { self->privateRunSessionHandler(); });
    } catch (const std::exception& e) {
      noHandler = std::string(closedUnexpectedly) + "\nbecause: " + e.what();
    }
    if (!direct_) {
      std::string noStack = privateMakeStack();
      if (!noStack.empty()) {
        if (!noHandler.empty()) {
          // Neither part started: the connection ends here.
          privateDisarm();
          privateFail(std::move(noStack));
          return;
        }
        // The handler runs; the read's part ends with the failure, and the handshake with it.
        {
          std::lock_guard lock(watchMutex_);
          helloRead_ = true;
        }
        helloDone_ = true;
        readFailure_ = std::move(noStack);
        privatePartDone(false);
        return;
      }
    }
    privateStartHandshake(std::move(noHandler));
  }

  // On the strand, with the stack made and the session handler started (`noHandler` empty) or
  // not (its failure text): the read of the hello.
  //
  // The socket is readable here, so this thread reads the hello itself: the read started below is
  // held by the byte stream (HandshakeStream) and run here at once, and a hello that is in whole
  // is decoded and handed to privateOnHello on this thread, which may go on with the handshake
  // as far as the hello reply (privatePartDone). A hello not yet in whole is read on by the pool
  // in the usual way once the byte stream is released.
  void privateStartHandshake(std::string&& noHandler) {
    const std::shared_ptr<SerializationStream> stream = std::move(waitingStream_);
    const std::shared_ptr<HandshakeStream> direct = std::move(direct_);
    bool handlerFailed = false;
    {
      std::lock_guard lock(watchMutex_);
      watchedStream_ = stream;
      handlerFailed = handlerFailed_;
    }
    privateReadHello(stream);
    if (noHandler.empty()) {
      // A handler that failed before the stream was watched ends the read here.
      if (handlerFailed) stream->terminate();
      direct->runHeldRead();
      direct->release();
      return;
    }
    // No session handler: the read ends with the stream, and the handshake with the failure.
    direct->release();
    privateSetFailure(std::move(noHandler));
    stream->terminate();
    privatePartDone(false);
  }

  // On a handshake thread, while the hello is being read: the session handler, unless the hello
  // limit has passed already. A failing handler ends the read, and with it the handshake.
  void privateRunSessionHandler() {
    bool skipped = false;
    {
      std::lock_guard lock(watchMutex_);
      if (expired_) {
        sessionHandlerSkipped_ = true;
        skipped = true;
      }
    }
    // Outside the lock: the part that ends last goes on with the handshake, which may wait and
    // call the server's error handler.
    if (skipped) {
      privatePartDone(true);
      return;
    }
    try {
      std::tie(onTerminate_, onError_) = handlers_->onSession(session_, false);
    } catch (const std::exception& e) {
      privateSetFailure(std::string(closedUnexpectedly) + "\nbecause: " + e.what());
      std::shared_ptr<SerializationStream> stream;
      {
        std::lock_guard lock(watchMutex_);
        handlerFailed_ = true;
        stream = watchedStream_.lock();
      }
      if (stream) stream->terminate();
    }
    privatePartDone(true);
  }

  // Reads the first message; the stream delivers it only once all its frames are in. The read
  // ends in exactly one call of privateOnHello: with the message, cancelled (the end of the
  // connection, or the stream terminated at the hello limit), or unreadable (the stream reported
  // it and dropped the handler without calling it). The pending read holds the connection and
  // the stream; the connection holds the stream only weakly until the read has ended.
  void privateReadHello(const std::shared_ptr<SerializationStream>& stream) {
    struct Pending {
      std::shared_ptr<Connection> connection;
      std::shared_ptr<SerializationStream> stream;
      std::atomic<bool> delivered{false};
      ~Pending() {
        if (!delivered) connection->privateOnHello(std::move(stream), nullptr, HelloRead::unreadable);
      }
    };
    auto pending = std::make_shared<Pending>();
    pending->connection = this->shared_from_this();
    pending->stream = stream;
    stream->readMessageAsync([pending](SerializationStream::MessagePtr&& message, bool canceled) {
      pending->delivered = true;
      pending->connection->privateOnHello(std::move(pending->stream), std::move(message),
                                          canceled ? HelloRead::canceled : HelloRead::read);
    });
  }

  // On a pool thread (or where the read handler is dropped, or inline on a stream already
  // cancelled): the hello is in, or will not come. From here the hello limit no longer applies.
  // Nothing may leave this step.
  void privateOnHello(std::shared_ptr<SerializationStream>&& stream, SerializationStream::MessagePtr&& message,
                      HelloRead outcome) {
    if (helloDone_.exchange(true)) return;
    {
      std::lock_guard lock(watchMutex_);
      helloRead_ = true;
      // The limit passed first: the stream is being terminated under the handshake.
      if (expired_) outcome = HelloRead::canceled;
    }
    stream_ = std::move(stream);
    hello_ = std::move(message);
    helloOutcome_ = outcome;
    privatePartDone(false);
  }

  // One of the two parts (the session handler, the read of the hello) has ended; the one that
  // ends last goes on with the handshake: on a handshake thread there and then; on a pool thread
  // (or the strand) too, as far as the hello reply and the monitor thread, when the hello is in,
  // the handler succeeded and the session is free at once; everything else from there goes to a
  // handshake thread.
  void privatePartDone(bool onHandshakeThread) {
    if (partsLeft_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (onHandshakeThread) {
      privateHandshake();
      return;
    }
    privateEndWatch();
    if (privateReadyToConnect()) {
      std::unique_lock lock(session_->mutex_, std::try_to_lock);
      if (lock.owns_lock()) return privateConnectHere(lock);
    }
    privatePost([](Connection& self) { self.privateHandshake(); },
                [](Connection& self, const std::string& text) {
                  if (self.stream_) self.stream_->terminate();
                  self.privateFail(text);
                });
  }

  // Whether the handshake from the hello may be tried: the handler returned and the hello was read.
  bool privateReadyToConnect() const {
    return !failed_ && readFailure_.empty() && !sessionHandlerSkipped_ && helloOutcome_ != HelloRead::canceled;
  }

  // The handshake has failed already (empty text: "Connection attempt closed unexpectedly").
  void privateSetFailure(std::string&& text) {
    failed_ = true;
    failure_ = std::move(text);
  }

  // On a pool thread, with the session's lock held: the server handshake as far as the hello
  // reply and the monitor thread (no step of it waits for the partner or the pool), then the
  // accepted handler or the cleanup of a failure on a handshake thread.
  void privateConnectHere(std::unique_lock<std::mutex>& lock) {
    const std::shared_ptr<SerializationStream> stream = stream_;
    std::string reason;
    bool ok = false;
    try {
      ok = session_->privateServerHandshakeWithHello(stream, hello_, std::move(onTerminate_), std::move(onError_),
                                                     lock);
    } catch (const std::exception& e) {
      reason = std::string(closedUnexpectedly) + "\nbecause: " + e.what();
    }
    if (lock.owns_lock()) lock.unlock();
    hello_.reset();
    if (ok) {
      // Connected: a handshake thread hands the session on; without one it is handed on here.
      privatePost([](Connection& self) { self.privateAccepted(); },
                  [](Connection& self, const std::string&) { self.privateAccepted(); });
      return;
    }
    privateSetFailure(std::move(reason));
    privatePost([](Connection& self) { self.privateHandshake(); },
                [](Connection& self, const std::string& text) {
                  if (self.stream_) self.stream_->terminate();
                  self.privateFail(self.failure_.empty() ? text : self.failure_);
                });
  }

  // Runs `job(self)` on a handshake thread; `failed(self, text)` here when no thread can take it.
  template <class Job, class Failed>
  void privatePost(Job job, Failed failed) {
    try {
      server_->executor_->post([self = this->shared_from_this(), job] { job(*self); });
    } catch (const std::exception& e) {
      failed(*this, std::string(closedUnexpectedly) + "\nbecause: " + e.what());
    }
  }

  // On a handshake thread, after the session handler and the read of the hello: the server
  // handshake from the hello read (unless it has been tried already and failed), then the
  // accepted handler; a failure ends what the handshake left.
  void privateHandshake() {
    privateEndWatch();
    const std::shared_ptr<SerializationStream> stream = std::move(stream_);
    const SerializationStream::MessagePtr hello = std::move(hello_);
    bool ok = false;
    std::string reason;
    if (failed_) {
      reason = std::move(failure_);
    } else if (!readFailure_.empty()) {
      reason = std::move(readFailure_);
    } else if (!sessionHandlerSkipped_ && helloOutcome_ != HelloRead::canceled) {
      try {
        ok = session_->privateServerHandshakeWithHello(stream, hello, std::move(onTerminate_), std::move(onError_));
      } catch (const std::exception& e) {
        reason = std::string(closedUnexpectedly) + "\nbecause: " + e.what();
      }
    }
    if (!ok) {
      privateDiscard(session_, stream);
      privateFail(reason.empty() ? std::string(closedUnexpectedly) : reason);
      return;
    }
    privateAccepted();
  }

  // The session is connected: the accepted handler, and the connection is handed on.
  void privateAccepted() {
    stream_.reset();
    server_->logger_.log(level::trace, "SessionServer::Connection: server session connected to ",
                         session_->partnerName());
    try {
      if (handlers_->onAccepted) handlers_->onAccepted(session_, false);
    } catch (const std::exception& e) {
      server_->logger_.log(level::error, "SessionServer: the accepted handler failed: ", e.what());
    }
    privateFinish();
  }

  // The hello has been read (or will not be): the limit no longer matters. On the strand it is
  // disarmed; elsewhere it is left to run out, since its expiry finds the hello read (helloRead_)
  // and does nothing, and a post to the strand would wake a pool thread on the way to the reply.
  void privateEndWatch() {
    if (strand_.running_in_this_thread()) privateDisarm();
  }

  // Ends what a failed handshake left: the stream, and a monitor that came up before the failure.
  static void privateDiscard(const std::shared_ptr<Session>& session, const std::shared_ptr<SerializationStream>& stream) {
    try {
      if (stream) stream->terminate().wait();
      if (session && session->serializationStream()) {
        session->cancel();
        session->terminate(false).wait();
      }
    } catch (const std::exception& e) {
      // Nothing more can be done for this connection; the failure itself is reported.
      (void)e;
    }
  }

  const std::shared_ptr<SessionServer> server_;  // alive until the connection is handed on
  const std::shared_ptr<const Handlers> handlers_;
  const std::shared_ptr<Track> track_;
  const std::shared_ptr<Medium> medium_;
  asio::strand<asio::io_context::executor_type> strand_;
  // On the strand only:
  asio::steady_timer timer_;
  asio::steady_timer::clock_type::time_point deadline_{};  // of the armed limit
  bool armed_ = false;         // a limit applies
  bool timerWaiting_ = false;  // the timer has a wait under way
  unsigned timerWaits_ = 0;    // waits started; a completion of an older one is dropped
  bool handshaking_ = false;
  bool closing_ = false;  // the hello limit passed while waiting: the byte stream is closing the socket
  std::size_t refused_ = 0;  // refused type bytes so far
  std::uint8_t byte_ = 0;
  std::uint8_t answer_ = 0;
  std::atomic<bool> finished_{false};  // privateFinish ran (or the connection went unfinished)
  std::atomic<bool> helloDone_{false};  // the read of the hello has ended (privateOnHello ran)
  std::shared_ptr<SerializationStream> waitingStream_;  // on the strand: made, its read not started
  std::shared_ptr<HandshakeStream> direct_;  // on the strand: the byte stream of waitingStream_, held
  // Set on the strand with the stack, before either part starts:
  std::shared_ptr<Session> session_;
  // Set by the session handler's part, by the read's part, and used by the one that ends last
  // (partsLeft_ orders them):
  std::atomic<int> partsLeft_{2};
  TerminationHandler onTerminate_;
  ErrorHandler onError_;
  bool failed_ = false;   // the session handler or the handshake failed, or no thread took a part
  std::string failure_;   // its error text; empty: "Connection attempt closed unexpectedly"
  std::string readFailure_;  // set by the read's part alone: no stack could be made for the hello
  bool sessionHandlerSkipped_ = false;  // the hello limit passed before the handler's turn
  std::shared_ptr<SerializationStream> stream_;
  SerializationStream::MessagePtr hello_;
  HelloRead helloOutcome_ = HelloRead::canceled;
  // Shared between the strand (timer), the handshake threads and the read of the hello:
  std::mutex watchMutex_;  // guards the four below
  bool expired_ = false;    // the hello limit passed before the hello was read
  bool helloRead_ = false;  // the read of the hello has ended; the limit no longer applies
  bool handlerFailed_ = false;  // the session handler failed (it ends the watched stream, if any)
  std::weak_ptr<SerializationStream> watchedStream_;
};

// ---------------------------------------------------------------------------------------------

SessionServer::SessionServer(const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError)
    : pool_(pool),
      onError_(std::move(onError)),
      logger_("foundation::msg_svc::transport::layers::session::SessionServer"),
      executor_(std::make_unique<HandshakeExecutor>(handshakeThreads)) {
  FOUNDATION_ASSERT(static_cast<bool>(pool));
}

SessionServer::~SessionServer() {
  // Not terminated: the carrier servers are stopped without waiting, so that none goes on
  // accepting for a session server that is gone.
  for (const auto& server : servers_) {
    try {
      server->stop();
    } catch (...) {
    }
  }
}

std::shared_ptr<SessionServer> SessionServer::create(const std::vector<EndPoint>& endPoints,
                                                     const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError) {
  std::shared_ptr<SessionServer> server(new SessionServer(pool, std::move(onError)));
  server->privateInit(endPoints);
  return server;
}

std::shared_ptr<SessionServer> SessionServer::create(const std::vector<std::wstring>& endPoints,
                                                     const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError) {
  const EndPoint defaults(EndPoint::defaultEndpointType, common::TransportType::Layered, common::NetProtocol::NamedPipe,
                          common::UseTLS::No, "");
  std::vector<EndPoint> parsed;
  parsed.reserve(endPoints.size());
  for (const auto& text : endPoints) parsed.push_back(EndPoint::toEndPoint(std::wstring_view(text), defaults));
  return create(parsed, pool, std::move(onError));
}

std::shared_ptr<SessionServer> SessionServer::create(const std::wstring& endPoint,
                                                     const std::shared_ptr<Threadpool>& pool, ErrorHandler&& onError) {
  return create(std::vector<std::wstring>{endPoint}, pool, std::move(onError));
}

void SessionServer::privateInit(const std::vector<EndPoint>& endPoints) {
  std::lock_guard lock(mutex_);
  for (const auto& endPoint : endPoints) {
    if (endPoint.netProtocol() == common::NetProtocol::NamedPipe && endPoint.useTLS() == common::UseTLS::No) {
      privateAddServer<media::NamedPipe>(endPoint);
    } else if (endPoint.netProtocol() == common::NetProtocol::TCP && endPoint.useTLS() == common::UseTLS::No) {
      privateAddServer<media::TcpSocket>(endPoint);
    } else {
      throw std::domain_error("Server support for network protocol: " +
                              common::i18n::toNarrow(EndPoint::toString(endPoint.netProtocol(), endPoint.useTLS())) +
                              "Not Implemented");
    }
  }
  state_ = State::initialised;
}

template <class Medium>
void SessionServer::privateAddServer(const EndPoint& endPoint) {
  auto server = Medium::Server::create(pool_, common::EndpointOptions(endPoint));
  auto track = std::make_shared<Track>();
  // Weak: a session server that its owner lets go of stops its carrier servers (destructor).
  server->setAcceptHandler([weak = weak_from_this(), track](std::shared_ptr<Medium> medium,
                                                             const boost::system::error_code&, bool last) {
    if (auto self = weak.lock()) self->privateAccept<Medium>(track, std::move(medium), last);
  });
  auto entry = std::make_shared<CarrierServer>();
  entry->start = [server] { server->start(); };
  entry->stop = [server] { return server->stop(); };
  entry->endPoint = server->endPoint();
  servers_.push_back(std::move(entry));
  logger_.log(level::trace, "SessionServer::privateInit: listening on ", server->endPoint().toNarrowString());
}

// On a pool thread; returns at once.
template <class Medium>
void SessionServer::privateAccept(const std::shared_ptr<Track>& track, std::shared_ptr<Medium>&& medium, bool last) {
  // Set before any carrier server started, reset only after all have stopped: no lock needed.
  const std::shared_ptr<const Handlers> handlers = handlers_;
  if (!handlers) return;
  if (last) {
    track->lastCall(handlers);
    return;
  }
  std::make_shared<Connection<Medium>>(shared_from_this(), handlers, track, std::move(medium))->start();
}

void SessionServer::privateDeliverLast(const std::shared_ptr<const Handlers>& handlers) {
  if (!handlers->onAccepted) return;
  // May run where a connection lets go of its last reference: nothing may leave it.
  try {
    if (handlers->onSession) handlers->onSession(nullptr, true);
    handlers->onAccepted(nullptr, true);
  } catch (const std::exception& e) {
    foundation::log::Logger("foundation::msg_svc::transport::layers::session::SessionServer")
        .log(level::error, "SessionServer: a handler of the last call failed: ", e.what());
  }
}

void SessionServer::privateReportError(const std::string& text) const {
  logger_.log(level::error, "SessionServer: ", text);
  if (onError_) onError_(TransportException(text, common::Severity::Error, "", 0));
}

void SessionServer::acceptAll(SessionHandler&& onSession, AcceptedHandler&& onAccepted,
                              ChildServiceHandler&& onChildService) {
  std::lock_guard lock(mutex_);
  if (state_ != State::initialised) return;
  handlers_ = std::make_shared<const Handlers>(Handlers{std::move(onSession), std::move(onAccepted),
                                                        std::move(onChildService), typeByteTimeout_, helloTimeout_});
  for (const auto& server : servers_) server->start();
  state_ = State::accepting;
}

void SessionServer::setHandshakeTimeouts(std::chrono::milliseconds typeByte, std::chrono::milliseconds hello) {
  std::lock_guard lock(mutex_);
  if (state_ != State::initialised) return;
  typeByteTimeout_ = typeByte;
  helloTimeout_ = hello;
}

SessionServer::EndPoint SessionServer::tempEndPoint(common::NetProtocol protocol) {
  switch (protocol) {
    case common::NetProtocol::NamedPipe:
      return media::NamedPipe::tempEndPoint(common::TransportType::Layered);
    case common::NetProtocol::TCP:
      return media::tcputil::tempEndPoint(common::TransportType::Layered, common::UseTLS::No);
    default:
      throw std::logic_error("Temporary network endpoint not supported for: " +
                             common::i18n::toNarrow(EndPoint::toString(protocol, common::UseTLS::No)));
  }
}

void SessionServer::terminate() {
  std::vector<std::shared_ptr<CarrierServer>> servers;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::terminated || terminating_) return;
    if (state_ != State::accepting) {
      // Never accepted: the listeners close with their servers.
      servers_.clear();
      state_ = State::terminated;
      return;
    }
    terminating_ = true;
    servers.swap(servers_);
  }
  for (auto& server : servers) {
    server->stop().wait();
    server.reset();
  }
  std::lock_guard lock(mutex_);
  servers_.clear();
  handlers_.reset();
  state_ = State::terminated;
}

SessionServer::State SessionServer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<SessionServer::EndPoint> SessionServer::endPoints() const {
  std::lock_guard lock(mutex_);
  std::vector<EndPoint> result;
  result.reserve(servers_.size());
  for (const auto& server : servers_) result.push_back(server->endPoint);
  return result;
}

}  // namespace foundation::msg_svc::transport::layers::session
