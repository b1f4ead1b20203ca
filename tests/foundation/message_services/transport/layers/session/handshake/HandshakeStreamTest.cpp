// The byte stream held for the handshake: the waiting thread reads the partner's first envelope
// itself, through the real frame, message and serialization streams over a local socket pair whose
// far end the test writes byte by byte.

#include "foundation/message_services/transport/layers/session/HandshakeStream.hpp"
#include "platform/carrier/stream/LocalSendLending.hpp"

#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/HelloReply.hpp"
#include "foundation/message_services/transport/layers/session/PingMessage.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "foundation/message_services/transport/layers/session/SessionType.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/Routing.hpp"
#include "tests/foundation/message_services/transport/layers/message/LocalSocketPair.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <fcntl.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace foundation::msg_svc::transport::layers::session;
using namespace message_test;
namespace asio = boost::asio;
namespace message = foundation::msg_svc::transport::layers::message;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace framing = foundation::vorant::carrier::framing;
namespace exchange = foundation::msg_svc::exchange;
using foundation::vorant::threadpool::IOServiceThreadpool;
using EnvelopePtr = serialization::SerializationStream::EnvelopePtr;
using Clock = std::chrono::steady_clock;
using ByteStream = foundation::vorant::carrier::stream::AsyncStream<LocalMedium>;

const framing::FrameContext frameContext{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};

const exchange::Routing routing(exchange::Address("client", "/TransportMonitor/server"),
                                exchange::Address("server", "/TransportMonitor/client"), exchange::IDType(3, 4), false);

exchange::Envelope replyEnvelope() {
  return exchange::Envelope(
      boost::make_shared<HelloReply>("server", std::vector{MessageProtocolResolution("Session", {1, 0}, {})},
                                     exchange::IDType(26, 5), "srv", "2.0"),
      routing, message::MessageStream::errorStreamID);
}

exchange::Envelope pingEnvelope(const std::string& text) {
  return exchange::Envelope(boost::make_shared<PingMessage>(text), routing, message::MessageStream::errorStreamID);
}

std::string pingText(const EnvelopePtr& envelope) {
  if (!envelope) return "(none)";
  const auto ping = boost::dynamic_pointer_cast<const PingMessage>(envelope->getMessage());
  return ping ? ping->message() : "(not a ping)";
}

class HandshakeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = IOServiceThreadpool::create(2);
    registry_ = std::make_shared<serialization::Registry>();
    ASSERT_EQ(SessionProtocol::protocolInitializer(registry_, {1, 0}, {}),
              (std::pair<unsigned int, unsigned int>(1, 0)));
    auto medium = std::make_shared<LocalMedium>(pool_->ioContext());
    asio::local::connect_pair(medium->socket(), peer_);
    direct_ = HandshakeStream::create(ByteStream::create(medium, pool_),
                                      ::fcntl(medium->socket().native_handle(), F_DUPFD_CLOEXEC, 0));
    client_ = streamOver(direct_, SessionType::Client);
  }

  void TearDown() override {
    if (direct_) direct_->release();
    if (client_) {
      EXPECT_TRUE(waitWithin(client_->terminate()));
    }
    client_.reset();
    pool_->stop();
  }

  std::shared_ptr<serialization::SerializationStream> streamOver(
      const std::shared_ptr<foundation::vorant::carrier::stream::StreamAPI>& bytes, SessionType type) {
    return serialization::SerializationStream::create(message::AsyncMessageStream::create(bytes, frameContext, frameContext),
                                                      serialization::SerializationContext(true), registry_, type, "",
                                                      "", "");
  }

  // The bytes a server's stream puts on the wire for `envelopes`.
  std::string encode(const std::vector<exchange::Envelope>& envelopes) {
    auto medium = std::make_shared<LocalMedium>(pool_->ioContext());
    asio::local::stream_protocol::socket raw(rawIo_);
    asio::local::connect_pair(medium->socket(), raw);
    auto writer = streamOver(ByteStream::create(medium, pool_), SessionType::Server);
    for (const auto& envelope : envelopes) writer->writeEnvelope(envelope);
    EXPECT_TRUE(waitWithin(writer->terminate()));  // drains, then closes: the raw end sees the end
    std::string bytes;
    char chunk[4096];
    boost::system::error_code error;
    while (!error) bytes.append(chunk, raw.read_some(asio::buffer(chunk), error));
    return bytes;
  }

  void send(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  // Runs the held reads until the future is ready, at most `limit`.
  bool runUntilReady(std::future<EnvelopePtr>& future, std::chrono::milliseconds limit) {
    return direct_->runHeldReadsUntil(
        [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        Clock::now() + limit);
  }

  static void expectReply(const EnvelopePtr& envelope) {
    ASSERT_TRUE(envelope);
    const auto reply = boost::dynamic_pointer_cast<const HelloReply>(envelope->getMessage());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, *replyEnvelope().getMessage());
    EXPECT_EQ(envelope->getRouting(), routing);
  }

  asio::io_context rawIo_;
  asio::local::stream_protocol::socket peer_{rawIo_};
  std::shared_ptr<IOServiceThreadpool> pool_;
  std::shared_ptr<serialization::Registry> registry_;
  std::shared_ptr<HandshakeStream> direct_;
  std::shared_ptr<serialization::SerializationStream> client_;
};

TEST_F(HandshakeStreamTest, AReplyArrivingInPiecesIsReadOnTheWaitingThread) {
  const std::string bytes = encode({replyEnvelope()});
  ASSERT_GT(bytes.size(), 20u);
  auto future = client_->readEnvelope();
  std::thread writer([&] {
    // Pieces of growing size, the first ones smaller than a frame header.
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece *= 2) {
      send(bytes.substr(at, piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  const bool ready = runUntilReady(future, std::chrono::seconds(20));
  writer.join();
  ASSERT_TRUE(ready);
  direct_->release();
  expectReply(getWithin(future));
  EXPECT_EQ(client_->errorCount(), 0u);
}

TEST_F(HandshakeStreamTest, FramesRightBehindTheReplyReachTheNormalReader) {
  const std::string reply = encode({replyEnvelope()});
  const std::string all = encode({replyEnvelope(), pingEnvelope("first"), pingEnvelope("second")});
  ASSERT_EQ(all.substr(0, reply.size()), reply);
  ASSERT_GT(all.size(), reply.size() + 8);
  // The reply and half of what follows it come in one read; the rest later, through the pool.
  const std::size_t split = reply.size() + (all.size() - reply.size()) / 2;
  send(all.substr(0, split));
  auto future = client_->readEnvelope();
  ASSERT_TRUE(runUntilReady(future, std::chrono::seconds(20)));
  direct_->release();
  expectReply(getWithin(future));

  auto first = client_->readEnvelope();
  auto second = client_->readEnvelope();
  send(all.substr(split));
  EXPECT_EQ(pingText(getWithin(first)), "first");
  EXPECT_EQ(pingText(getWithin(second)), "second");
  EXPECT_EQ(client_->errorCount(), 0u);
}

TEST_F(HandshakeStreamTest, APartnerThatNeverAnswersEndsTheWaitAtItsDeadline) {
  auto future = client_->readEnvelope();
  const auto start = Clock::now();
  EXPECT_FALSE(runUntilReady(future, std::chrono::milliseconds(100)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  // Released, the read goes on through the pool: a late reply still arrives.
  direct_->release();
  EXPECT_FALSE(direct_->runHeldRead());
  send(encode({replyEnvelope()}));
  expectReply(getWithin(future));
}

TEST_F(HandshakeStreamTest, APartnerThatClosesInTheMiddleOfTheReplyEndsTheRead) {
  const std::string bytes = encode({replyEnvelope()});
  send(bytes.substr(0, bytes.size() / 2));
  peer_.close();
  auto future = client_->readEnvelope();
  // The wait ends with the stream: the read's end is delivered (maybe on a pool thread) as empty.
  const auto start = Clock::now();
  runUntilReady(future, std::chrono::seconds(20));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(getWithin(future));
  EXPECT_FALSE(direct_->runHeldRead());
  EXPECT_GE(client_->errorCount(), 1u);  // the frame cut short is reported
}

TEST_F(HandshakeStreamTest, AStreamEndedWhileTheThreadWaitsEndsTheWait) {
  auto future = client_->readEnvelope();
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    client_->terminate();
  });
  const auto start = Clock::now();
  runUntilReady(future, std::chrono::seconds(20));
  closer.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(getWithin(future));
  EXPECT_TRUE(waitWithin(client_->terminate()));
  EXPECT_FALSE(direct_->isOpen());
}

TEST_F(HandshakeStreamTest, AReadKeptWhenTheStreamClosesFailsOnAPoolThread) {
  auto future = client_->readEnvelope();  // kept, nobody runs it
  EXPECT_TRUE(waitWithin(client_->terminate()));
  EXPECT_FALSE(getWithin(future));
  EXPECT_FALSE(direct_->runHeldRead());
}

// A pool stopped under a close drops the close's steps still to come, the close below never
// completes, and its waiters go with those steps: a waiter that holds the stream (as the frame
// stream's end of the connection does) keeps nothing alive.
TEST_F(HandshakeStreamTest, APoolStoppedUnderACloseLeavesNothingBehind) {
  const std::weak_ptr<HandshakeStream> watched = direct_;
  pool_->stop();
  direct_->closeAsync([held = direct_] {});
  client_.reset();
  direct_.reset();
  EXPECT_TRUE(watched.expired());
}

// Large data is lent through the handshake's stream as through the byte stream below: spliced,
// and counted as read only once the partner has read it.
TEST_F(HandshakeStreamTest, LendingPassesThroughToTheByteStream) {
  direct_->release();
  EXPECT_FALSE(direct_->lends()) << "off by default";
  using foundation::vorant::carrier::stream::LocalSendLending;
  LocalSendLending::enable(true);
  struct Off {
    ~Off() { LocalSendLending::enable(false); }
  } off;
  ASSERT_TRUE(direct_->lends());
  const std::string large(64 * 1024, 'l');
  const std::vector<asio::const_buffer> source{asio::buffer(large)};
  const std::size_t lendable = 0;
  foundation::vorant::carrier::stream::StreamAPI::Lending lending;
  lending.pieces = &lendable;
  lending.count = 1;
  boost::system::error_code error;
  ASSERT_EQ(direct_->writeSomeNowLending(source, lending, error), large.size());
  ASSERT_FALSE(error);
  EXPECT_EQ(lending.lent, 1u);
  const std::uint64_t end = lending.start + large.size();
  std::uint64_t read = 0;
  ASSERT_TRUE(direct_->partnerRead(read));
  EXPECT_LT(read, end);
  std::string got(large.size(), '\0');
  asio::read(peer_, asio::buffer(got));
  EXPECT_EQ(got, large);
  ASSERT_TRUE(direct_->partnerRead(read));
  EXPECT_EQ(read, end);
}

}  // namespace
