// The faulty partners of the fault tests, as a program of its own so that the tests can kill it:
//
//   FaultyPeer partial <port> <sink queue> <ready file>
//       connects a client session to 127.0.0.1:<port>, sends one whole text message to the sink
//       queue, then the start frame of a second message and half of its next frame's header,
//       creates <ready file> and waits to be killed;
//   FaultyPeer attached <report file> -layeredTransport <media> <handle>
//       the launched server: attaches to its parent, starts a grandchild (/bin/sleep 60) that
//       inherits whatever is inheritable, writes "pid=", "grandchild=" and "cloexec=" (whether its
//       end of the link is close-on-exec) to the report, and appends "terminated" once its
//       session has ended;
//   FaultyPeer launcher <report file> <path of this program>
//       launches "<path> attached <report file>" as its server and waits to be killed.
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/ExchangeApi.hpp"
#include "tests/foundation/message_services/transport/layers/session/child/TextProtocol.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
namespace exchange = foundation::msg_svc::exchange;
namespace framing = foundation::vorant::carrier::framing;
using Pool = foundation::vorant::threadpool::IOServiceThreadpool;

std::string frameBytes(std::uint8_t type, std::uint32_t streamID, std::uint64_t index, std::uint32_t dataLength) {
  framing::FrameHeader header;
  header.type = type;
  header.domain = 2;
  header.streamID = streamID;
  header.index = index;
  header.dataLength = dataLength;
  std::string bytes(framing::FrameHeader::defaultFixedHeaderSize(), '\0');
  header.encode(bytes.data());
  return bytes;
}

int partial(const std::string& port, const std::string& sinkQueue, const std::string& readyFile) {
  auto pool = Pool::create(2);
  auto client = session::Session::create(session::SessionType::Client, pool, "faulty-" + std::to_string(::getpid()));
  client->connect(foundation::vorant::common::EndPoint::tcp("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port))),
                  [] {}, [](const session::Session::TransportException&) {}, {lt_test::textProtocolConfig()});
  const exchange::Address to(client->serverAlias(), sinkQueue);
  const exchange::Address from(exchange::ExchangeApi::instance()->getName(), "/faulty/source");
  exchange::ExchangeApi::instance()->submit(
      exchange::Envelope(boost::make_shared<lt_test::TextMessage>("whole"), exchange::Routing(to, from)));
  client->serializationStream()->flush(false).wait_for(std::chrono::seconds(10));
  // A second message that never ends: its start frame, then half of a routing frame's header.
  const std::string bytes = frameBytes(1, 3001, 0, 0) + frameBytes(25, 3001, 1, 100).substr(0, 20);
  auto stream = client->messageStream()->frameStream()->streamAPI();
  std::promise<void> written;
  foundation::vorant::carrier::stream::StreamAPI::BufferList buffers;
  buffers.push_back(framing::DataBlock::copyOf(bytes));
  stream->write(std::move(buffers), [&written](const boost::system::error_code&, std::size_t) { written.set_value(); });
  written.get_future().wait_for(std::chrono::seconds(10));
  std::ofstream(readyFile) << "ready\n";
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;  // not reached in the tests: the peer is killed before
}

int attached(const std::string& reportFile, const std::string& mediaText, const std::string& handleText) {
  auto pool = Pool::create(2);
  auto server = session::Session::create(session::SessionType::Server, pool, "");
  std::promise<void> ended;
  std::once_flag once;
  const bool up = server->attachToParentClient(
      mediaText, handleText, [&] { std::call_once(once, [&] { ended.set_value(); }); },
      [](const session::Session::TransportException&) {});
  if (!up) return 70;
  // The link's descriptor is the second value of the handle text.
  std::istringstream in(handleText);
  void* first = nullptr;
  void* second = nullptr;
  char colon = 0;
  in >> first >> colon >> second;
  const int linkFd = static_cast<int>(reinterpret_cast<std::intptr_t>(second));
  const int flags = ::fcntl(linkFd, F_GETFD);
  pid_t grandchild = 0;
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  ::posix_spawn(&grandchild, program, nullptr, nullptr, argv, environ);
  {
    std::ofstream report(reportFile);
    report << "pid=" << ::getpid() << "\ngrandchild=" << grandchild << "\ncloexec=" << ((flags >= 0 && (flags & FD_CLOEXEC)) ? 1 : 0)
           << "\n";
  }
  const bool parentGone = ended.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  if (parentGone) std::ofstream(reportFile, std::ios::app) << "terminated\n";
  server->terminate(false).wait();
  pool->stop();
  return parentGone ? 0 : 71;
}

int launcher(const std::string& reportFile, const std::string& self) {
  auto pool = Pool::create(2);
  auto client = session::Session::create(session::SessionType::Client, pool, "");
  foundation::core::process::command command(self, {"attached", reportFile});
  foundation::core::process::context context;
  if (!client->launchServer(command, context, [] {}, [](const session::Session::TransportException&) {}, {}, false)) {
    return 70;
  }
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;  // not reached in the tests: the launcher is killed before
}

}  // namespace

int main(int argc, char** argv) {
  session::SessionProtocol::init("FaultyPeer", "1.0");
  lt_test::registerTextProtocol();
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "partial" && argc == 5) return partial(argv[2], argv[3], argv[4]);
    if (mode == "attached" && argc == 6) return attached(argv[2], argv[4], argv[5]);
    if (mode == "launcher" && argc == 4) return launcher(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "FaultyPeer " << mode << ": " << e.what() << std::endl;
    return 72;
  }
  std::cerr << "FaultyPeer: unknown mode or arguments" << std::endl;
  return 64;
}
