#pragma once
// What the session end-to-end tests and their server program share:
// - a small message protocol of their own ("E2EText": a text message and a text reply with their
//   serializers), so that user traffic and request/reply cross the connection;
// - a recording queue that keeps what reaches it and may answer requests;
// - a recorder of a connection's callbacks;
// - a test server assembled from the carrier server and the session pieces (accept, transport
//   type byte, server Session, createSessionStream, serverHandshake).
// Every wait is bounded.

#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionMessageWire.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "platform/exchange/MessageQueue.hpp"
#include "platform/exchange/Reply.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace session = foundation::msg_svc::transport::layers::session;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace exchange = foundation::msg_svc::exchange;
namespace common = foundation::vorant::common;
namespace media = foundation::vorant::carrier::media;

using namespace std::chrono_literals;

/// Generous bound of every wait of the tests.
inline constexpr std::chrono::seconds waitLimit{30};

// --- The E2EText protocol ------------------------------------------------------------------------

template <class Base>
class Text : public Base {
 public:
  explicit Text(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::ostream& toString(std::ostream& os, int indent) const override {
    return Base::toString(os, indent) << " " << text_;
  }

 protected:
  bool protectedEquals(const exchange::Message& other) const override {
    return text_ == static_cast<const Text&>(other).text_;
  }

 private:
  std::string text_;
};

class TextMessage : public Text<exchange::Message> {
 public:
  using Text::Text;
};

class TextReply : public Text<exchange::Reply> {
 public:
  using value_type = std::string;
  using Text::Text;
  static void assignToPromise(std::promise<std::string>& promise, const boost::shared_ptr<const exchange::Reply>& reply) {
    const auto* text = dynamic_cast<const TextReply*>(reply.get());
    if (text == nullptr) throw std::logic_error("Reply is not a TextReply");
    promise.set_value(text->text());
  }
};

template <class T>
class TextSerializer : public session::MessageSerializer {
 public:
  explicit TextSerializer(const std::string& tag) : session::MessageSerializer(tag, typeid(T), {1, 0}) {}
  std::uint64_t serialize(const boost::shared_ptr<const exchange::Message>& message, unsigned streamID,
                          std::uint64_t frameIndex,
                          const std::shared_ptr<foundation::msg_svc::transport::layers::message::MessageStream>& stream,
                          const std::shared_ptr<const serialization::Registry>&,
                          const serialization::SerializationContext&) const override {
    return session::SessionMessageWire::writeTextFrame(dynamic_cast<const T&>(*message).text(), tag(), streamID,
                                                       frameIndex, stream);
  }
  boost::shared_ptr<const exchange::Message> deserialize(
      std::uint64_t frameIndex, const std::unique_ptr<foundation::msg_svc::transport::layers::message::Message>& message,
      const std::shared_ptr<const serialization::Registry>&, const serialization::SerializationContext&) const override {
    return boost::make_shared<T>(session::SessionMessageWire::takeFrameText(frameIndex, message));
  }
};

inline const std::string textProtocolName = "E2EText";

inline std::vector<session::MessageProtocolConfig> textProtocols() {
  return {session::MessageProtocolConfig(textProtocolName, {1, 0}, {})};
}

/// SessionProtocol::init and the E2EText protocol; once per process.
inline void initProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    session::SessionProtocol::init("lt-e2e", "1.0");
    session::ProtocolRegistry::getRegistry()->registerProtocolInitializer(
        textProtocolName,
        [](const std::shared_ptr<serialization::Registry>& registry, const std::pair<unsigned, unsigned>& version,
           const std::unordered_map<std::string, std::string>&) -> std::pair<unsigned, unsigned> {
          if (version != std::pair<unsigned, unsigned>{1, 0}) return {0xFFFF, 0xFFFF};
          registry->insert(std::make_shared<TextSerializer<TextMessage>>("t:TextMessage"));
          registry->insert(std::make_shared<TextSerializer<TextReply>>("t:TextReply"));
          return {1, 0};
        },
        [] { return std::vector<session::FeatureRequest>{}; });
  });
}

// --- Waiting ---------------------------------------------------------------------------------------

/// A condition and its mutex; `waitUntil` waits at most waitLimit for the predicate.
class Signal {
 public:
  template <class Change>
  void update(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <class Predicate>
  bool waitUntil(Predicate&& predicate, std::chrono::milliseconds limit = waitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, predicate);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

/// Polls `predicate` until it holds or waitLimit has passed.
template <class Predicate>
bool eventually(Predicate&& predicate) {
  const auto end = std::chrono::steady_clock::now() + waitLimit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// --- Connection callbacks ------------------------------------------------------------------------

/// Counts `onTerminate` calls and keeps every `onError` exception of one connection end.
class Callbacks : public std::enable_shared_from_this<Callbacks> {
 public:
  static std::shared_ptr<Callbacks> create() { return std::shared_ptr<Callbacks>(new Callbacks); }

  std::function<void()> onTerminate() {
    return [self = shared_from_this()] { self->signal_.update([&] { ++self->terminates_; }); };
  }
  std::function<void(const common::TransportException&)> onError() {
    return [self = shared_from_this()](const common::TransportException& e) {
      self->signal_.update([&] { self->errors_.push_back(e); });
    };
  }

  int terminates() {
    std::lock_guard lock(signal_.mutex());
    return terminates_;
  }
  std::vector<common::TransportException> errors() {
    std::lock_guard lock(signal_.mutex());
    return errors_;
  }
  bool waitTerminates(int count) {
    return signal_.waitUntil([&] { return terminates_ >= count; });
  }
  bool waitErrors(std::size_t count) {
    return signal_.waitUntil([&] { return errors_.size() >= count; });
  }

 private:
  Callbacks() = default;
  Signal signal_;
  int terminates_ = 0;
  std::vector<common::TransportException> errors_;
};

// --- Recording queue -----------------------------------------------------------------------------

/// Keeps every envelope submitted to it; answers requests carrying a TextMessage with
/// TextReply("re: " + text) when `answer` is set.
class RecordingQueue : public exchange::MessageQueue {
 public:
  explicit RecordingQueue(bool answer = false) : answer_(answer) {}

  void submit(const exchange::Envelope& envelope) override {
    const auto* text = dynamic_cast<const TextMessage*>(envelope.getMessage().get());
    if (answer_ && text != nullptr && envelope.getRouting().getRequestReply()) {
      exchange::MessageQueue::sendReply(envelope.getRouting(), envelope.getStreamID(),
                                        boost::make_shared<TextReply>("re: " + text->text()), "");
    }
    if (onText && text != nullptr) onText(envelope, text->text());
    signal_.update([&] { envelopes_.push_back(envelope); });
  }
  void terminate() override {}

  /// Waits for the `index`-th envelope (from 0) and answers its text (empty when it is no text).
  std::optional<exchange::Envelope> waitEnvelope(std::size_t index) {
    std::optional<exchange::Envelope> result;
    signal_.waitUntil([&] { return envelopes_.size() > index; });
    std::lock_guard lock(signal_.mutex());
    if (envelopes_.size() > index) result = envelopes_[index];
    return result;
  }
  static std::string textOf(const exchange::Envelope& envelope) {
    const auto* text = dynamic_cast<const TextMessage*>(envelope.getMessage().get());
    return text ? text->text() : std::string();
  }

  /// Called for every text message, after a request was answered (on the submitting thread).
  std::function<void(const exchange::Envelope&, const std::string&)> onText;

 private:
  const bool answer_;
  Signal signal_;
  std::deque<exchange::Envelope> envelopes_;
};

/// Registers a recording queue under `name` for the test's life.
class ScopedQueue {
 public:
  explicit ScopedQueue(std::string name, bool answer = false)
      : name_(std::move(name)), queue_(boost::make_shared<RecordingQueue>(answer)) {
    if (!exchange::ExchangeApi::instance()->addQueue(name_, queue_)) throw std::logic_error("queue name taken");
  }
  ~ScopedQueue() { exchange::ExchangeApi::instance()->removeQueue(name_); }
  ScopedQueue(const ScopedQueue&) = delete;
  ScopedQueue& operator=(const ScopedQueue&) = delete;
  RecordingQueue& operator*() const { return *queue_; }
  RecordingQueue* operator->() const { return queue_.get(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  boost::shared_ptr<RecordingQueue> queue_;
};

// --- Termination ---------------------------------------------------------------------------------

/// Waits for a termination future on a thread of its own, at most `limit`; the value, or empty
/// when the completion failed or did not end in time.
inline std::optional<unsigned> awaitTermination(std::shared_future<unsigned> future,
                                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto result = std::make_shared<std::promise<std::optional<unsigned>>>();
  auto done = result->get_future();
  std::thread([future, result] {
    try {
      result->set_value(future.get());
    } catch (...) {
      result->set_value(std::nullopt);
    }
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

// --- Test server ---------------------------------------------------------------------------------

/// Accepts connections on one endpoint and turns each into a server session the way the session
/// server does: transport type byte, server Session, createSessionStream, serverHandshake. The
/// answer to the type byte is `answer` (3 accepts; `closeUnanswered` drops the connection without
/// an answer; anything else refuses and drops the connection). Owns the sessions it made;
/// `shutdown` terminates them and stops accepting.
class TestServer : public std::enable_shared_from_this<TestServer> {
 public:
  static constexpr std::uint8_t closeUnanswered = 255;

  struct Connection {
    std::shared_ptr<session::Session> session;
    std::shared_ptr<serialization::SerializationStream> stream;
    std::shared_ptr<Callbacks> callbacks;
    bool ok = false;
    std::string failure;  // what serverHandshake threw, if it threw
  };

  static std::shared_ptr<TestServer> create(const std::shared_ptr<session::Session::IOServiceThreadpool>& pool,
                                            common::NetProtocol protocol, std::uint8_t answer = 3) {
    std::shared_ptr<TestServer> server(new TestServer(pool, answer));
    if (protocol == common::NetProtocol::TCP) {
      server->privateListen<media::TcpSocket>(common::EndPoint::tcp("127.0.0.1", 0));
    } else {
      server->privateListen<media::NamedPipe>(media::NamedPipe::tempEndPoint());
    }
    return server;
  }

  const common::EndPoint& endPoint() const { return endPoint_; }

  /// The `index`-th connection (from 0) once its handshake has ended.
  std::optional<Connection> waitConnection(std::size_t index) {
    std::optional<Connection> result;
    signal_.waitUntil([&] { return connections_.size() > index; });
    std::lock_guard lock(signal_.mutex());
    if (connections_.size() > index) result = connections_[index];
    return result;
  }
  std::size_t accepted() {
    std::lock_guard lock(signal_.mutex());
    return accepted_;
  }

  /// Stops accepting, terminates every session and waits for each; true when all ended in time.
  bool shutdown() {
    bool ok = stop_().wait_for(waitLimit) == std::future_status::ready;
    std::deque<Connection> connections;
    {
      std::lock_guard lock(signal_.mutex());
      connections.swap(connections_);
    }
    for (auto& connection : connections) {
      if (!connection.ok) {
        try {
          connection.stream->terminate().get();  // deferred; bounded by the frame stream's drain limit
        } catch (...) {
          ok = false;
        }
      }
      ok = awaitTermination(connection.session->terminate(false)).has_value() && ok;
    }
    return ok;
  }

 private:
  TestServer(const std::shared_ptr<session::Session::IOServiceThreadpool>& pool, std::uint8_t answer)
      : pool_(pool), answer_(answer) {}

  template <class Medium>
  void privateListen(const common::EndPoint& endPoint) {
    auto server = Medium::Server::create(pool_, common::EndpointOptions(endPoint));
    endPoint_ = server->endPoint();
    server->setAcceptHandler([weakSelf = weak_from_this()](std::shared_ptr<Medium> medium,
                                                           const boost::system::error_code&, bool last) {
      const auto self = weakSelf.lock();
      if (last || !self || !medium) return;
      self->signal_.update([&] { ++self->accepted_; });
      self->privateHandle(std::move(medium));
    });
    server->start();
    stop_ = [server] { return server->stop(); };
  }

  template <class Medium>
  void privateHandle(std::shared_ptr<Medium> medium) {
    const auto type = medium->readByte(std::chrono::milliseconds(waitLimit));
    if (!type || answer_ == closeUnanswered) return;
    medium->writeByte(answer_, std::chrono::milliseconds(waitLimit));
    if (*type != 3 || answer_ != 3) return;
    auto byteStream = foundation::vorant::carrier::stream::AsyncStream<Medium>::create(std::move(medium), pool_);
    Connection connection;
    connection.session = session::Session::create(session::SessionType::Server, pool_, "");
    connection.stream = session::createSessionStream(byteStream, session::SessionType::Server, connection.session, "", "");
    connection.callbacks = Callbacks::create();
    try {
      connection.ok = connection.session->serverHandshake(connection.stream, connection.callbacks->onTerminate(),
                                                          connection.callbacks->onError());
    } catch (const std::exception& e) {
      connection.failure = e.what();
    }
    // A failed handshake leaves the stream to its owner: close it now (never blocks on this pool
    // thread); `shutdown` waits for its end.
    if (!connection.ok) byteStream->close();
    signal_.update([&] { connections_.push_back(connection); });
  }

  const std::shared_ptr<session::Session::IOServiceThreadpool> pool_;
  const std::uint8_t answer_;
  common::EndPoint endPoint_;
  std::function<std::shared_future<void>()> stop_;
  Signal signal_;
  std::size_t accepted_ = 0;
  std::deque<Connection> connections_;
};

}  // namespace e2e
