// hello_exchange: how a program uses the layered transport, start to end.
//
// Run it without arguments. It plays both processes: the parent launches this same program as
// its child server over an inherited socket; the child attaches to the parent. From then on each
// side simply posts envelopes to its own exchange, addressed to a queue of the other process,
// and receives what the other side posts in a queue of its own.
//
//   parent                                            child
//   exchange ── postal carrier ══ socket ══ postal carrier ── exchange
//      └ queue /example/inbox                            queue /example/inbox ┘

#include "examples/protocol/ExampleProtocol.hpp"
#include "examples/protocol/Inbox.hpp"
#include "examples/protocol/Payload.hpp"
#include "examples/protocol/PayloadReceipt.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/exchange/DefaultExchange.hpp"

#include <boost/smart_ptr/make_shared.hpp>

#include <atomic>
#include <iostream>
#include <string>

#include <climits>
#include <unistd.h>

using namespace std::chrono_literals;
using foundation::msg_svc::exchange::Address;
using foundation::msg_svc::exchange::ExchangeApi;
using foundation::msg_svc::exchange::MessageQueue;
using foundation::msg_svc::transport::layers::session::Session;
using foundation::msg_svc::transport::layers::session::SessionProtocol;
using foundation::msg_svc::transport::layers::session::SessionType;
using foundation::vorant::common::TransportException;
using foundation::vorant::threadpool::IOServiceThreadpool;
using example::Inbox;
using example::Payload;

namespace {

void printError(const TransportException& e) { std::cerr << "transport error: " << e.what() << '\n'; }

// The child: attach to the parent, answer what arrives in the inbox until the parent ends it.
int child(const std::shared_ptr<IOServiceThreadpool>& pool, const boost::shared_ptr<Inbox>& inbox,
          const std::string& media, const std::string& handle) {
  auto session = Session::create(SessionType::Server, pool, "");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (!session->attachToParentClient(media, handle, [ended] { *ended = true; }, printError)) return 1;
  while (!*ended) {
    const auto envelope = inbox->take(100ms);
    if (!envelope) continue;
    const auto* payload = dynamic_cast<const Payload*>(envelope->getMessage().get());
    if (payload == nullptr) continue;
    if (envelope->getRouting().getRequestReply()) {
      // A request: the reply goes back to the requester, whichever process it is in.
      MessageQueue::sendReply(envelope->getRouting(), 0, boost::make_shared<example::PayloadReceipt>(payload->size()), "");
    } else {
      // A plain envelope: answer with one of ours, posted to the sender's exchange.
      const std::string sender = envelope->getRouting().getSource().getExchangeName();
      ExchangeApi::instance()->send(boost::make_shared<Payload>("hello back, " + std::string(payload->bytes())),
                                    Address(sender, Inbox::defaultQueueName));
    }
  }
  session->terminate(false).get();  // the parent ended the session; settle ours
  return 0;
}

// The parent: launch the child, post to it, receive its answers, end in order.
int parent(const std::shared_ptr<IOServiceThreadpool>& pool, const boost::shared_ptr<Inbox>& inbox) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 1;
  auto session = Session::create(SessionType::Client, pool, "");
  // The library appends "-layeredTransport MEDIUM HANDLE" to the child's command line.
  const foundation::core::process::command command(std::string(self, static_cast<std::size_t>(length)));
  if (!session->launchServer(command, foundation::core::process::context(), [] {}, printError,
                             {example::ExampleProtocol::defaultOffer()}, false)) {
    session->terminate(false).get();
    return 1;
  }
  // The partner's exchange name is all it takes to address its queues.
  const std::string child = session->partnerName();
  for (const char* name : {"Ada", "Grace", "Edsger"}) {
    ExchangeApi::instance()->send(boost::make_shared<Payload>(name), Address(child, Inbox::defaultQueueName));
  }
  for (int i = 0; i < 3; ++i) {
    const auto envelope = inbox->take(10s);
    const auto* payload = envelope ? dynamic_cast<const Payload*>(envelope->getMessage().get()) : nullptr;
    if (payload == nullptr) break;
    std::cout << "from " << envelope->getRouting().getSource().getExchangeName() << ": " << payload->bytes() << '\n';
  }
  // A request: send<Reply> gives a future that the child's reply fulfils.
  auto receipt = ExchangeApi::instance()->send<example::PayloadReceipt>(boost::make_shared<Payload>(std::string(1 << 20, '.')),
                                                                       Address(child, Inbox::defaultQueueName));
  if (receipt.wait_for(10s) == std::future_status::ready) std::cout << "the child received " << receipt.get() << " bytes\n";
  // End in order: the child answers, both sides close, and the future yields its exit status.
  std::cout << "child exit status " << session->terminate(false).get() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Start-up, in every process: the session protocol, our own protocol, a thread pool, and a
  // queue of our own on the process's exchange.
  SessionProtocol::init("hello_exchange", "1.0");
  example::ExampleProtocol::registerProtocol();
  const auto pool = IOServiceThreadpool::create();
  const auto inbox = Inbox::create();
  ExchangeApi::instance()->addQueue(Inbox::defaultQueueName, inbox);

  int status = 1;
  try {
    status = argc == 4 && argv[1] == Session::transportCommandLineFlag ? child(pool, inbox, argv[2], argv[3])
                                                                       : parent(pool, inbox);
  } catch (const std::exception& e) {
    std::cerr << "hello_exchange: " << e.what() << '\n';
  }
  ExchangeApi::instance()->removeQueue(Inbox::defaultQueueName);
  pool->stop();
  return status;
}
