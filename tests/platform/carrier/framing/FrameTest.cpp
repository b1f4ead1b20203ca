#include "platform/carrier/framing/Frame.hpp"

#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/StringFrame.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/carrier/common/FastLogger.hpp"

#include <gtest/gtest.h>

namespace framing = foundation::vorant::carrier::framing;

TEST(Frame, StartMessageHasTypeOneAndIndexZero) {
  framing::StartMessage start(1001, "name", 7, "tag");
  EXPECT_EQ(start.type(), framing::FrameType::StartMessage);
  EXPECT_EQ(start.index(), 0u);
}

#include <boost/asio/local/stream_protocol.hpp>
namespace {
struct LocalMedium {
  explicit LocalMedium(boost::asio::io_context& io) : s(io) {}
  boost::asio::local::stream_protocol::socket& socket() { return s; }
  boost::asio::local::stream_protocol::socket s;
};
struct TcpMedium {
  explicit TcpMedium(boost::asio::io_context& io) : s(io) {}
  boost::asio::ip::tcp::socket& socket() { return s; }
  boost::asio::ip::tcp::socket s;
};
}  // namespace
TEST(Frame, AsyncStreamInstantiates) {
  auto pool = foundation::vorant::threadpool::IOServiceThreadpool::create(2);
  auto a = foundation::vorant::carrier::stream::AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(pool->ioContext()), pool);
  auto b = foundation::vorant::carrier::stream::AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(pool->ioContext()), pool);
  a->close().wait_for(std::chrono::seconds(10));
  b->close().wait_for(std::chrono::seconds(10));
  pool->stop();
}
