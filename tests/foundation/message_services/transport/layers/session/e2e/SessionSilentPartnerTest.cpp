// A partner that completes the handshake and then never answers again: the ping fails after its
// limit, and the termination of the client still completes (the connection is cancelled once the
// partner has not finished its part in time). Slow by nature: about 10 s for the ping and 30 s
// for the termination.

#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "E2ESupport.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/session/HelloMessage.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>

namespace {

using namespace e2e;
using session::Session;
using session::SessionType;

// Accepts one connection, answers its hello by hand and then reads nothing more.
class SilentPartner {
 public:
  explicit SilentPartner(const std::shared_ptr<Session::IOServiceThreadpool>& pool) : pool_(pool) {
    server_ = media::TcpSocket::Server::create(pool, common::EndpointOptions(common::EndPoint::tcp("127.0.0.1", 0)));
    server_->setAcceptHandler([this](std::shared_ptr<media::TcpSocket> medium, const boost::system::error_code&,
                                     bool last) {
      if (last || !medium) return;
      if (medium->readByte(std::chrono::milliseconds(waitLimit)) != 3) return;
      medium->writeByte(3, std::chrono::milliseconds(waitLimit));
      auto stream = foundation::vorant::carrier::stream::AsyncStream<media::TcpSocket>::create(medium, pool_);
      auto serialization = session::createSessionStream(stream, SessionType::Server, nullptr, "", "");
      auto hello = serialization->readMessage();
      if (hello.wait_for(waitLimit) != std::future_status::ready) return;
      const auto message = boost::dynamic_pointer_cast<const session::HelloMessage>(hello.get());
      if (!message) return;
      serialization->writeEnvelope(exchange::Envelope(
          boost::make_shared<session::HelloReply>("silent-partner", std::vector<session::MessageProtocolResolution>{},
                                                  exchange::IDType(5, 6), "", ""),
          exchange::Routing(exchange::Address(message->senderExchangeName(), "/TransportMonitor/silent-partner"),
                            exchange::Address("silent-partner", "/TransportMonitor/" + message->senderExchangeName())),
          foundation::msg_svc::transport::layers::message::MessageStream::errorStreamID));
      connection_.set_value(serialization);
    });
    server_->start();
  }

  ~SilentPartner() {
    server_->stop().wait_for(waitLimit);
    auto connection = connection_.get_future();
    if (connection.wait_for(0s) == std::future_status::ready) connection.get()->terminate().get();
  }

  common::EndPoint endPoint() const { return server_->endPoint(); }

 private:
  std::shared_ptr<Session::IOServiceThreadpool> pool_;
  std::shared_ptr<media::TcpSocket::Server> server_;
  std::promise<std::shared_ptr<serialization::SerializationStream>> connection_;
};

TEST(SessionWithASilentPartner, PingTimesOutAndTerminationStillCompletes) {
  initProcess();
  auto pool = Session::IOServiceThreadpool::create(4);
  {
    SilentPartner partner(pool);
    const auto client = Session::create(SessionType::Client, pool, "towards-silence");
    const auto callbacks = Callbacks::create();
    const auto id = client->connect(partner.endPoint(), callbacks->onTerminate(), callbacks->onError(), {});
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, exchange::IDType(5, 6));
    EXPECT_EQ(client->partnerRealName(), "silent-partner");

    try {
      client->ping("anyone there?").get();  // bounded by the ping's own limit
      ADD_FAILURE() << "a silent partner answered";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Ping timed out");
    }

    // The partner never answers the termination: the completion cancels after its limit.
    EXPECT_EQ(awaitTermination(client->terminate(false), std::chrono::seconds(90)), 0u);
    EXPECT_TRUE(client->transportID().isNull());
    // Ended by the cancel, this side is told once.
    EXPECT_EQ(callbacks->terminates(), 1);
  }
  pool->stop();
}

}  // namespace
