// Fuzz target: a server connection after the transport type byte.
//
// The input is what a client sends after its transport type byte. A server-side session stack
// is built over a local socket pair as the session server builds it for a layered-transport
// connection (type byte read, answered, session, session stream, server handshake), and the far
// end writes the byte 3, then the input, then stops sending. Whatever the bytes, the connection
// must end on its own within a bound: the handshake fails (the stream is terminated) or
// succeeds and the session ends when the client's end of stream arrives (then the session is
// terminated and waited for). Afterwards nothing may hold the session, its streams or its byte
// stream.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "platform/carrier/common/TransportType.hpp"
#include "platform/exchange/ExchangeApi.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
using foundation::vorant::common::TransportException;
using foundation::vorant::common::TransportType;

// What the connection's callbacks saw; shared with them, since they may run after the call.
struct Callbacks {
  std::atomic<int> terminations{0};
  std::atomic<int> errors{0};
};

// Inputs beyond this size are not tried: the far end writes everything before the server
// reads, so the whole input must fit the socket pair's buffers.
constexpr std::size_t maxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session::SessionProtocol::init("fuzz", "1.0");
  // A fixed name, so that seeds can address the monitor's queue ("/TransportMonitor/<client>").
  foundation::msg_svc::exchange::ExchangeApi::setName("fuzz-server");
  foundation::msg_svc::exchange::ExchangeApi::instance();
  fuzz_support::pool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > maxInput) return 0;
  fuzz_support::Connection connection;
  const std::uint8_t type = 3;
  connection.send(&type, 1);
  connection.send(data, size);
  connection.closeSending();

  const auto callbacks = std::make_shared<Callbacks>();
  std::weak_ptr<session::Session> weakSession;
  std::weak_ptr<session::Session::SerializationStream> weakStream;
  {
    const auto& byteStream = connection.stream();
    FUZZ_CHECK(session::Session::readTransportType(byteStream) == TransportType::Layered);
    session::Session::writeTransportType(byteStream, TransportType::Layered);
    const auto server = session::Session::create(session::SessionType::Server, fuzz_support::pool(), "");
    const auto stream = session::createSessionStream(byteStream, session::SessionType::Server, server, "", "");
    weakSession = server;
    weakStream = stream;

    bool ok = false;
    try {
      ok = server->serverHandshake(
          stream, [callbacks] { callbacks->terminations.fetch_add(1); },
          [callbacks](const TransportException&) { callbacks->errors.fetch_add(1); });
    } catch (const std::logic_error& e) {
      // A first message that is no hello.
      FUZZ_CHECK(std::string_view(e.what()) == "Error in reading Hello message");
    }
    if (ok) {
      fuzz_support::getWithin(server->terminate(false));
      FUZZ_CHECK(!server->messageStream());
    } else {
      fuzz_support::getWithin(stream->terminate());
    }
    FUZZ_CHECK(server->transportID().isNull());
  }
  const auto weakByteStream = connection.release();
  FUZZ_CHECK(fuzz_support::goneWithin(weakSession));
  FUZZ_CHECK(fuzz_support::goneWithin(weakStream));
  FUZZ_CHECK(fuzz_support::goneWithin(weakByteStream));
  FUZZ_CHECK(callbacks->terminations.load() <= 1);
  return 0;
}
