// The server process of the two-process session tests.
//
//   lt_session_e2e_server <tcp|pipe> <ready file>
//
// Listens on a fresh endpoint of the given medium, writes the endpoint's text to the ready file
// and serves one connection: queue "e2e-echo" answers requests with "re: " + text, answers the
// text "push" by sending "pushed" to the client's queue "e2e-client", and ends the session from
// this side on the text "please terminate". The program ends once its session has ended (by
// either side), exiting 0 when everything ended in time.

#include "E2ESupport.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace e2e;
  if (argc != 3) {
    std::cerr << "usage: lt_session_e2e_server <tcp|pipe> <ready file>" << std::endl;
    return 2;
  }
  const std::string medium = argv[1];
  const std::string readyFile = argv[2];
  exchange::ExchangeApi::setName("lt-e2e-server-" + std::to_string(::getpid()));
  initProcess();

  int status = 0;
  auto pool = session::Session::IOServiceThreadpool::create(4);
  {
    auto server = TestServer::create(pool, medium == "tcp" ? common::NetProtocol::TCP : common::NetProtocol::NamedPipe);
    ScopedQueue echo("e2e-echo", true);
    std::atomic<bool> terminateRequested{false};
    echo->onText = [&](const exchange::Envelope& envelope, const std::string& text) {
      if (text == "push") {
        exchange::ExchangeApi::instance()->send(
            boost::make_shared<TextMessage>("pushed"),
            exchange::Address(envelope.getRouting().getSource().getExchangeName(), "e2e-client"));
      } else if (text == "please terminate") {
        if (const auto connection = server->waitConnection(0)) {
          terminateRequested = true;
          connection->session->terminate(false);
        }
      }
    };

    {
      const std::string partial = readyFile + ".partial";
      std::ofstream(partial) << server->endPoint().toNarrowString() << "\n";
      std::rename(partial.c_str(), readyFile.c_str());
    }

    const auto connection = server->waitConnection(0);
    if (!connection || !connection->ok) {
      std::cerr << "lt_session_e2e_server: no connection" << std::endl;
      status = 1;
    } else if (!eventually([&] { return terminateRequested || connection->callbacks->terminates() > 0; })) {
      std::cerr << "lt_session_e2e_server: the session did not end" << std::endl;
      status = 1;
    }
    if (!server->shutdown()) status = 1;
  }
  pool->stop();
  return status;
}
