// Session: creation, the client's connection (byte stream, transport type byte, stack, handshake),
// the stack builder shared by every road, and the connection accessors.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationContext.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/ChildProcess.hpp"
#include "foundation/message_services/transport/layers/session/HandshakeStream.hpp"
#include "foundation/message_services/transport/layers/session/ProtocolRegistry.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "foundation/message_services/transport/layers/session/TransportMonitor.hpp"
#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/common/i18n.hpp"
#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/childservice/MissingServerException.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <fcntl.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace foundation::msg_svc::transport::layers::session {

namespace {

namespace common = foundation::vorant::common;
namespace media = foundation::vorant::carrier::media;
namespace framing = foundation::vorant::carrier::framing;

constexpr const char* sessionChannel = "foundation::msg_svc::transport::layers::session::Session";

std::string endpointText(const common::EndPoint& endPoint) {
  return common::i18n::toNarrow(common::EndPoint::toString(endPoint));
}

constexpr const char* typeExchangeClosed = "Client-Server transport closed while reading transport type byte";

// The client's side of the transport type exchange on a connected medium, on the calling thread:
// one send, and (receiveTransportType) a poll for the answer, without a hand-off to the pool and
// back. The failures are those of Session::writeTransportType and Session::readTransportType.
template <class Medium>
void sendTransportType(Medium& medium) {
  if (!medium.writeByte(common::toByte(common::TransportType::Layered), Session::transportTypeTimeout)) {
    throw std::logic_error(typeExchangeClosed);
  }
}

template <class Medium>
void receiveTransportType(Medium& medium) {
  using Status = typename Medium::ByteOutcome::Status;
  const auto answer = medium.receiveByte(Session::transportTypeTimeout);
  if (answer.status == Status::timedOut) throw std::logic_error("Timed out reading transport byte from transport");
  if (answer.status != Status::received) throw std::logic_error(typeExchangeClosed);
  if (static_cast<common::TransportType>(answer.byte) != common::TransportType::Layered) {
    throw std::logic_error("Server does not support layered transport protocol type");
  }
}

// Connects a medium of type Medium to `endPoint` and wraps it into a byte stream; the second part
// is the client's transport type exchange over that medium. The socket is made and connected on
// the connecting thread, with no hand-off to a pool thread and back, where that keeps it where
// the pool's threads live (their network namespace, for one); otherwise (a connecting thread in
// another network namespace, or a TCP host name to resolve) it is made on a pool thread. See
// TcpSocket::connectNow and NamedPipe::connectNow.
template <class Medium>
std::pair<std::shared_ptr<Session::StreamAPI>, Session::TypeExchange> connectMedium(
    const common::EndPoint& endPoint, const std::shared_ptr<Session::IOServiceThreadpool>& pool) {
  auto medium = Medium::create(pool);
  bool connected = false;
  std::string reason;
  try {
    connected = medium->connectNow(common::EndpointOptions(endPoint));
  } catch (const std::exception& e) {
    reason = e.what();
    medium->close();
  }
  if (!connected) {
    std::string text = "Unable to connect to: " + endpointText(endPoint);
    if (!reason.empty()) text += "\n Error: " + reason;
    throw std::invalid_argument(text);
  }
  auto stream = foundation::vorant::carrier::stream::AsyncStream<Medium>::create(medium, pool);
  // Held for the handshake, with a descriptor of its own to wait on: the connecting thread reads
  // the hello reply itself. Without a descriptor it only reads what has arrived.
  auto direct = HandshakeStream::create(std::move(stream), ::fcntl(medium->socket().native_handle(), F_DUPFD_CLOEXEC, 0));
  return {direct, Session::TypeExchange{[medium] { sendTransportType(*medium); },
                                        [medium] { receiveTransportType(*medium); }, direct}};
}

}  // namespace

const std::string Session::transportCommandLineFlag = "-layeredTransport";

Session::Session(SessionType type, const std::shared_ptr<IOServiceThreadpool>& pool, const std::string& clientAlias)
    : type_(type),
      clientAlias_(clientAlias),
      serverAlias_(clientAlias.empty() ? std::string() : clientAlias + "-server"),
      pool_(pool),
      logger_(sessionChannel) {}

std::shared_ptr<Session> Session::create(SessionType type, const std::shared_ptr<IOServiceThreadpool>& pool,
                                         const std::string& clientAlias) {
  FOUNDATION_ASSERT(static_cast<bool>(pool));
  return std::shared_ptr<Session>(new Session(type, pool, clientAlias));
}

Session::~Session() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard monitorLock(monitorMutex_);
    FOUNDATION_ASSERT(!static_cast<bool>(monitor_));
  }
  FOUNDATION_ASSERT(!static_cast<bool>(child_));
}

void Session::privateCheckUnconnected(const std::unique_lock<std::mutex>& lock) const {
  FOUNDATION_ASSERT(lock.owns_lock());
  if (privateMonitor() || monitorThread_.joinable()) throw std::logic_error("Session is already connected");
  if (termination_.valid()) throw std::logic_error("Session has been terminated");
}

// --- Byte stream and transport type -----------------------------------------------------------

std::shared_ptr<Session::StreamAPI> Session::connectTransportStream(const EndPoint& endPoint,
                                                                    const std::shared_ptr<IOServiceThreadpool>& pool) {
  auto opened = privateOpenTransport(endPoint, pool);
  // The caller reads it in the usual way.
  if (opened.second.direct) opened.second.direct->release();
  return std::move(opened.first);
}

std::pair<std::shared_ptr<Session::StreamAPI>, Session::TypeExchange> Session::privateOpenTransport(
    const EndPoint& endPoint, const std::shared_ptr<IOServiceThreadpool>& pool) {
  const bool tls = endPoint.useTLS() != common::UseTLS::No;
  if (!tls && endPoint.netProtocol() == common::NetProtocol::NamedPipe) {
    return connectMedium<media::NamedPipe>(endPoint, pool);
  }
  if (!tls && endPoint.netProtocol() == common::NetProtocol::TCP) return connectMedium<media::TcpSocket>(endPoint, pool);
  throw std::invalid_argument("Protocol not supported: " +
                              common::i18n::toNarrow(EndPoint::toString(endPoint.netProtocol(), endPoint.useTLS())));
}

void Session::writeTransportType(std::shared_ptr<StreamAPI> stream, TransportType type) {
  StreamAPI::BufferList buffers;
  buffers.push_back(framing::DataBlock::allocate(1));
  buffers.front().buffer[0] = static_cast<char>(common::toByte(type));
  stream->write(std::move(buffers));
}

Session::TransportType Session::readTransportType(std::shared_ptr<StreamAPI> stream) {
  auto promise = std::make_shared<std::promise<TransportType>>();
  std::future<TransportType> answer = promise->get_future();
  StreamAPI::BufferList buffers;
  buffers.push_back(framing::DataBlock::allocate(1));
  stream->read(std::move(buffers), [promise](StreamAPI::BufferList&& filled, bool closed) {
    if (closed) {
      promise->set_exception(
          std::make_exception_ptr(std::logic_error("Client-Server transport closed while reading transport type byte")));
    } else if (!filled.empty() && filled.front().buffer && filled.front().length == 1) {
      promise->set_value(static_cast<TransportType>(static_cast<unsigned char>(filled.front().buffer[0])));
    } else {
      promise->set_exception(std::make_exception_ptr(std::logic_error("Failed to read transport byte from transport")));
    }
  });
  if (answer.wait_for(transportTypeTimeout) != std::future_status::ready) {
    throw std::logic_error("Timed out reading transport byte from transport");
  }
  return answer.get();
}

// --- Client connection --------------------------------------------------------------------------

boost::optional<Session::IDType> Session::connect(const EndPoint& endPoint, TerminateCallback&& onTerminate,
                                                  ErrorCallback&& onError,
                                                  const std::vector<MessageProtocolConfig>& protocols) {
  FOUNDATION_ASSERT(type_ == SessionType::Client);
  // The mutex is held from the check to the end of the handshake, so that no second attempt can
  // slip in between opening the stream and using it.
  std::unique_lock lock(mutex_);
  privateCheckUnconnected(lock);
  std::pair<std::shared_ptr<StreamAPI>, TypeExchange> opened;
  try {
    opened = privateOpenTransport(endPoint, pool_);
  } catch (const std::exception& e) {
    const std::string text = "Unable to connect to " + endpointText(endPoint) + "\nbecause: " + e.what();
    lock.unlock();
    if (onError) onError(TransportException(text, common::Severity::Error, "", 0));
    throw async::MissingServerException(text);
  }
  return privateConnect(opened.first, opened.second, endPoint, std::move(onTerminate), std::move(onError), protocols,
                        lock);
}

boost::optional<Session::IDType> Session::connect(const std::shared_ptr<StreamAPI>& stream, const EndPoint& endPoint,
                                                  TerminateCallback&& onTerminate, ErrorCallback&& onError,
                                                  const std::vector<MessageProtocolConfig>& protocols) {
  FOUNDATION_ASSERT(type_ == SessionType::Client);
  std::unique_lock lock(mutex_);
  privateCheckUnconnected(lock);
  return privateConnect(stream, {}, endPoint, std::move(onTerminate), std::move(onError), protocols, lock);
}

boost::optional<Session::IDType> Session::privateConnect(const std::shared_ptr<StreamAPI>& stream,
                                                         const TypeExchange& exchangeType,
                                                         const EndPoint& endPoint, TerminateCallback&& onTerminate,
                                                         ErrorCallback&& onError,
                                                         const std::vector<MessageProtocolConfig>& protocols,
                                                         std::unique_lock<std::mutex>& lock) {
  ErrorCallback reportFailure = onError;
  const auto self = shared_from_this();
  // However the attempt ends, the byte stream is not held past the handshake.
  struct Release {
    HandshakeStream* direct;
    ~Release() {
      if (direct) direct->release();
    }
  } release{exchangeType.direct.get()};
  std::shared_ptr<SerializationStream> serialization;
  try {
    if (!stream) throw std::invalid_argument("No byte stream to connect over");
    if (exchangeType.send) {
      // The stack is built while the type byte travels and the answer comes back; its failure
      // is reported only after the answer, as if it had been built then.
      exchangeType.send();
      std::exception_ptr building;
      try {
        serialization = createSessionStream(stream, SessionType::Client, self, clientAlias_, serverAlias_);
      } catch (const std::exception&) {
        building = std::current_exception();
      }
      exchangeType.receive();
      if (building) std::rethrow_exception(building);
    } else {
      writeTransportType(stream, TransportType::Layered);
      if (readTransportType(stream) != TransportType::Layered) {
        throw std::logic_error("Server does not support layered transport protocol type");
      }
      serialization = createSessionStream(stream, SessionType::Client, self, clientAlias_, serverAlias_);
    }
    auto [ok, id] =
        privateClientHandshake(serialization, std::move(onTerminate), std::move(onError), protocols, lock,
                               exchangeType.direct.get());
    if (!ok) serialization->terminate().get();
    return id;
  } catch (const std::exception& e) {
    const std::string text = "Unable to connect to " + endpointText(endPoint) + "\nbecause: " + e.what();
    logger_.log(foundation::log::level::error, "Session::connect(", type_, "): ", text);
    try {
      if (serialization) {
        serialization->terminate().get();
      } else if (stream) {
        stream->close();
      }
    } catch (const std::exception& closing) {
      logger_.log(foundation::log::level::error, "Session::connect(", type_, "): closing failed: ", closing.what());
    }
    if (lock.owns_lock()) lock.unlock();
    if (reportFailure) reportFailure(TransportException(text, common::Severity::Error, "", 0));
    throw async::MissingServerException(text);
  }
}

// --- The stack ----------------------------------------------------------------------------------

namespace {

// The registry every connection's stream starts with: the session protocol alone. Built once for
// each state of the process's protocol table (ProtocolRegistry::generation) and shared by the
// streams: a stream only reads its registry, and the monitor installs the negotiated protocols
// into a copy of its own.
std::shared_ptr<const serialization::Registry> sessionRegistry() {
  struct Built {
    std::mutex mutex;  // guards the two below
    std::uint64_t generation = 0;
    std::shared_ptr<const serialization::Registry> registry;
  };
  static Built built;
  const std::uint64_t generation = ProtocolRegistry::getRegistry()->generation();
  {
    std::lock_guard lock(built.mutex);
    if (built.registry && built.generation == generation) return built.registry;
  }
  static const std::vector<MessageProtocolConfig> sessionProtocols{
      MessageProtocolConfig(SessionProtocol::protocolName, SessionProtocol::protocolVersion, {})};
  auto registry = std::make_shared<serialization::Registry>();
  TransportMonitor::resolveProtocolRequests(sessionProtocols, registry);
  if (registry->installedProtocol(SessionProtocol::protocolName) != SessionProtocol::protocolVersion) {
    // Without it not even the hello could be written; fail now rather than after a time-out.
    throw std::logic_error("Session protocol is not registered: call SessionProtocol::init first");
  }
  // A table changed meanwhile has another generation: the next connection builds anew.
  std::lock_guard lock(built.mutex);
  built.generation = generation;
  built.registry = registry;
  return registry;
}

}  // namespace

std::shared_ptr<serialization::SerializationStream> createSessionStream(
    const std::shared_ptr<foundation::vorant::carrier::stream::StreamAPI>& stream, SessionType type,
    const std::shared_ptr<Session>& session, const std::string& clientAlias, const std::string& serverAlias) {
  const auto registry = sessionRegistry();
  const framing::FrameContext context(1, framing::FrameHeader::defaultFixedHeaderSize(), true, true);
  auto messageStream = message::AsyncMessageStream::create(stream, context, context);
  auto serializationStream = serialization::SerializationStream::create(
      messageStream, serialization::SerializationContext(true), registry, type, clientAlias, serverAlias,
      TransportMonitor::queueNamePrefix + serverAlias);
  std::weak_ptr<serialization::SerializationStream> weakStream = serializationStream;
  std::weak_ptr<Session> weakSession = session;
  stream->setErrorHandler([weakStream, weakSession](const common::TransportException& exception) {
    const auto stream = weakStream.lock();
    const auto session = weakSession.lock();
    if (stream && session) session->sendErrorToPartner(exception, stream);
  });
  return serializationStream;
}

// --- Accessors ----------------------------------------------------------------------------------

boost::shared_ptr<TransportMonitor> Session::privateMonitor() const {
  std::lock_guard lock(monitorMutex_);
  return monitor_;
}

void Session::privateSetMonitor(boost::shared_ptr<TransportMonitor> monitor) {
  std::lock_guard lock(monitorMutex_);
  monitor_ = std::move(monitor);
}

std::shared_ptr<Session::FrameStream> Session::registerDomain(DomainType domain) {
  const auto stream = messageStream();
  if (!stream) {
    logger_.log(foundation::log::level::error, "Domain registration failed, no connection exists");
    return {};
  }
  return FrameStream::clone(domain, stream->frameStream());
}

std::shared_ptr<message::MessageStream> Session::messageStream() const {
  const auto monitor = privateMonitor();
  return monitor ? monitor->messageStream() : std::shared_ptr<message::MessageStream>();
}

std::shared_ptr<Session::SerializationStream> Session::serializationStream() const {
  const auto monitor = privateMonitor();
  return monitor ? monitor->serializationStream() : std::shared_ptr<SerializationStream>();
}

std::string Session::partnerName() const {
  const auto monitor = privateMonitor();
  return monitor ? monitor->partnerName() : std::string();
}

Session::IDType Session::transportID() const {
  const auto monitor = privateMonitor();
  return monitor ? monitor->transportID() : IDType();
}

std::string Session::partnerRealName() const {
  std::lock_guard lock(monitorMutex_);
  return partnerRealName_;
}

}  // namespace foundation::msg_svc::transport::layers::session
