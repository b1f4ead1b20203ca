// The parent/child link of a launched server (`createPipeSessionStream`, declared with Session):
// the message and serialization layers over one end of an anonymous pipe pair (a connected
// Unix-domain stream socket passed by handle), after the transport type bytes of the link:
//
//   client (parent)                          server (child)
//   [probe] 4 ──────────────────────────────► 0 (anything but 3 is refused)
//           3 ──────────────────────────────► 3
//   then frames, as on any session connection
//
// Client: an answer 4 to the probe throws std::logic_error "Client does not support Vorant
// transport" (any other answer goes on); an answer to 3 above 4 throws "Client failed to read
// transport protocol type", 0 "Server connection was closed", any other but 3 "Server does not
// support layered transport protocol type". Server: a proposal above 4 throws "Server failed to
// read transport protocol type", 0 "Client connection was closed". Each read waits at most
// Session::transportTypeTimeout and fails as Session::readTransportType does.
//
// Ownership: the function takes the handle over in every case: on success it belongs to the
// returned stack; on failure it has been closed (a handle that is no connected Unix-domain
// stream socket throws std::invalid_argument) and the byte stream is closed and waited for
// before the exception leaves.
//
// Threads: blocks its caller while the bytes cross; not for a carrier pool thread, whose pool
// the waits need.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "platform/carrier/common/TransportType.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"

#include <stdexcept>

namespace foundation::msg_svc::transport::layers::session {

namespace {

namespace common = foundation::vorant::common;
namespace media = foundation::vorant::carrier::media;
using foundation::vorant::carrier::stream::StreamAPI;
using common::TransportType;

bool isInvalid(TransportType type) { return common::toByte(type) > common::maxTransportType; }

// Server side: refuses every proposal but the layered transport.
void acceptLayeredTransport(const std::shared_ptr<StreamAPI>& stream) {
  for (;;) {
    const TransportType proposed = Session::readTransportType(stream);
    if (isInvalid(proposed)) throw std::logic_error("Server failed to read transport protocol type");
    if (proposed == TransportType::Refused) throw std::logic_error("Client connection was closed");
    const bool layered = proposed == TransportType::Layered;
    Session::writeTransportType(stream, layered ? TransportType::Layered : TransportType::Refused);
    if (layered) return;
  }
}

// Client side: optionally probes for the carrier's own transport, then proposes this one.
void proposeLayeredTransport(const std::shared_ptr<StreamAPI>& stream, bool probeCarrierTransport) {
  if (probeCarrierTransport) {
    Session::writeTransportType(stream, TransportType::Vorant);
    if (Session::readTransportType(stream) == TransportType::Vorant) {
      throw std::logic_error("Client does not support Vorant transport");
    }
  }
  Session::writeTransportType(stream, TransportType::Layered);
  const TransportType answer = Session::readTransportType(stream);
  if (isInvalid(answer)) throw std::logic_error("Client failed to read transport protocol type");
  if (answer == TransportType::Refused) throw std::logic_error("Server connection was closed");
  if (answer != TransportType::Layered) {
    throw std::logic_error("Server does not support layered transport protocol type");
  }
}

}  // namespace

std::shared_ptr<serialization::SerializationStream> createPipeSessionStream(
    void* handle, SessionType type, const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool,
    const std::shared_ptr<Session>& session, bool probeCarrierTransport) {
  std::shared_ptr<media::NamedPipe> pipe;
  try {
    pipe = media::NamedPipe::create(pool, handle);
  } catch (...) {
    media::NamedPipe::closeHandle(handle);  // the link takes the handle over in every case
    throw;
  }
  const std::shared_ptr<StreamAPI> stream = foundation::vorant::carrier::stream::AsyncStream<media::NamedPipe>::create(
      std::move(pipe), pool);
  try {
    if (type == SessionType::Server) {
      acceptLayeredTransport(stream);
    } else {
      proposeLayeredTransport(stream, probeCarrierTransport);
    }
    return createSessionStream(stream, type, session, "", "");
  } catch (...) {
    stream->close().wait();
    throw;
  }
}

}  // namespace foundation::msg_svc::transport::layers::session
