/*
 * Checks writes made directly on the caller's thread against real local and TCP sockets, together
 * with the queued writes that share the stream. In the byte-level tests a stream writes and a
 * blocking raw peer reads; in the frame test several threads write through one frame stream and a
 * collector on a second one gathers the result. A direct write answers with the bytes taken, with
 * 0 and no error when it can't go now, or with an error, and after a 0 the tests hand the
 * remainder to `writeAll`. The buffers passed in only refer to the caller's strings, so these must
 * live until the write has completed.
 */
#include "platform/carrier/stream/AsyncStream.hpp"

#include "FrameTestSupport.hpp"
#include "TestMedia.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <initializer_list>
#include <map>
#include <string_view>
#include <thread>

// Direct writes on the caller's thread over real sockets: what a full socket buffer, a queued
// write, a closed stream and a partner that left do to them, and close racing them.

namespace {

using namespace carrier_test;
namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::common::DomainType;
using framing::DataBlock;
using framing::FrameContext;
using framing::FrameType;
using std::chrono::seconds;
using Buffers = std::vector<boost::asio::const_buffer>;

// Given for both context arguments of each frame stream below, so the two ends of a connection
// work with identical settings.
const FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};
// A request only, since the system may adjust it (Linux doubles it). The tests need it to stay far
// below their 1 MiB and 4 MiB payloads, not to be exact.
constexpr int smallSocketBuffer = 16 * 1024;

// Seed 1 gives 13, 42, 71 and so on. As 29 is odd, the values repeat only after 256 bytes, so
// content shifted by less than that doesn't compare equal, and neighbouring seeds start with
// different bytes.
std::string pattern(std::size_t length, unsigned seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 29 + seed * 13) & 0xff);
  return bytes;
}

// A byte stream and the blocking socket at its far end; `small` shrinks the stream's send buffer
// and the peer's receive buffer.
struct Connection {
  std::shared_ptr<StreamAPI> stream;
  RawPeer peer;
  std::function<std::size_t()> peerAvailable;
};

template <class Socket>
Connection connect(const std::shared_ptr<IOServiceThreadpool>& pool, asio::io_context& peerContext, bool small) {
  // The sockets belong to different contexts: the stream's end to the pool's, the peer's end to
  // the one the caller passes.
  auto [a, b] = connectedPair<Socket>(pool->ioContext(), peerContext);
  if (small) {
    a.set_option(asio::socket_base::send_buffer_size(smallSocketBuffer));
    b.set_option(asio::socket_base::receive_buffer_size(smallSocketBuffer));
  }
  // Shared because both the raw peer and the `peerAvailable` lambda use this socket, and a
  // `std::function` needs a copyable capture.
  auto peer = std::make_shared<Socket>(std::move(b));
  Connection connection;
  connection.stream = AsyncStream<TestMedium<Socket>>::create(std::make_shared<TestMedium<Socket>>(std::move(a)), pool);
  connection.peer = makeRawPeer(peer);
  // Tells how much has arrived without reading it or blocking; a failed query counts as 0.
  connection.peerAvailable = [peer] {
    boost::system::error_code ignored;
    return peer->available(ignored);
  };
  return connection;
}

// The medium is known only at run time while the socket type is a template argument, so both
// variants are instantiated and one is chosen here.
Connection connect(Medium medium, const std::shared_ptr<IOServiceThreadpool>& pool, asio::io_context& peerContext,
                   bool small = false) {
  return medium == Medium::Local ? connect<asio::local::stream_protocol::socket>(pool, peerContext, small)
                                 : connect<asio::ip::tcp::socket>(pool, peerContext, small);
}

// Copies no bytes: `parts` must stay alive and unchanged while the buffers are in use. An empty
// string becomes a buffer of size 0 and keeps its place in the sequence.
Buffers sequenceOf(const std::vector<std::string>& parts) {
  Buffers buffers;
  for (const auto& part : parts) buffers.emplace_back(part.data(), part.size());
  return buffers;
}

// The buffers of the strings themselves, not of copies.
Buffers viewsOf(std::initializer_list<std::string_view> texts) {
  Buffers buffers;
  for (const auto text : texts) buffers.emplace_back(text.data(), text.size());
  return buffers;
}

// Works on its own copy of the sequence, so the caller's stays whole for the next call. Skipping 3
// bytes of "ab", "", "cdef" drops the first two buffers and leaves "def"; skipping everything
// leaves no buffers.
Buffers skip(Buffers buffers, std::size_t bytes) {
  // With `>=` a buffer that is used up exactly goes too, and so does an empty one at the front.
  while (!buffers.empty() && bytes >= buffers.front().size()) {
    bytes -= buffers.front().size();
    buffers.erase(buffers.begin());
  }
  if (!buffers.empty()) buffers.front() += bytes;
  return buffers;
}

// Waits for a caller-memory write's completion.
struct Completion {
  std::promise<std::pair<boost::system::error_code, std::size_t>> promise;
  // The handler keeps a pointer to this object, so it must neither move nor go away before the
  // write completes. A second call of the handler would throw, as a promise takes one value.
  StreamAPI::IoHandler handler() {
    return [this](const boost::system::error_code& error, std::size_t bytes) { promise.set_value({error, bytes}); };
  }
  // Can be called once per object, because a promise gives out its future only once. A write that
  // hangs is recorded as a failure after 20 seconds and comes back as `timed_out`.
  std::pair<boost::system::error_code, std::size_t> wait() {
    auto future = promise.get_future();
    if (future.wait_for(seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "write did not complete";
      return {asio::error::timed_out, 0};
    }
    return future.get();
  }
};

class AsyncStreamDirectWriteTest : public ::testing::TestWithParam<Medium> {
 protected:
  // Runs after the test body's own streams and peers have left scope, and before the fixture's
  // members are destroyed.
  void TearDown() override { pool_->stop(); }
  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
  asio::io_context peerContext_;
};

TEST_P(AsyncStreamDirectWriteTest, ADirectWriteTakesWhatTheSocketTakesAndTheRestFollowsWithWriteAll) {
  auto connection = connect(GetParam(), pool_, peerContext_, true);
  boost::system::error_code error;
  const std::vector<std::string> small{"ab", "", "cdef"};
  // 2 + 0 + 4 bytes: the empty buffer in the middle must not end the write early.
  EXPECT_EQ(connection.stream->writeSomeNow(sequenceOf(small), error), 6u);
  EXPECT_FALSE(error);
  EXPECT_EQ(connection.peer.readExactly(6), "abcdef");

  // Far more than the socket buffers hold, in several pieces and more than one sendmsg's worth
  // of buffers: the socket takes a part, then nothing until the peer reads.
  std::vector<std::string> parts;
  // 99 parts of 1000 to 1099 bytes around one of 4 MiB, 4298204 bytes together, so partial writes
  // can end inside a small part as well as inside the large one.
  for (unsigned i = 0; i < 100; ++i) parts.push_back(pattern(i == 50 ? 4 * 1024 * 1024 : 1000 + i, i));
  std::string all;
  for (const auto& part : parts) all += part;
  const Buffers whole = sequenceOf(parts);
  std::size_t written = 0;
  std::size_t calls = 0;
  // The peer reads nothing during this loop, so the socket must fill up. The limit on calls only
  // keeps a stream that never answers 0 from looping forever.
  for (; calls < 10000; ++calls) {
    const std::size_t sent = connection.stream->writeSomeNow(skip(whole, written), error);
    ASSERT_FALSE(error) << error.message();
    if (sent == 0) break;
    written += sent;
  }
  // Proves that the loop ended with a 0 and not at its limit.
  EXPECT_LT(calls, 10000u);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, all.size());

  Completion rest;
  // Must start before the blocking read below, which asks for all the bytes and would otherwise
  // wait for a remainder nobody sends.
  connection.stream->writeAll(skip(whole, written), rest.handler());
  // Compared as a bool, so a mismatch doesn't print megabytes of data.
  EXPECT_EQ(connection.peer.readExactly(all.size()) == all, true);
  const auto [restError, restBytes] = rest.wait();
  EXPECT_FALSE(restError);
  // The handler counts the bytes of its own write only, not those the direct writes sent before
  // it.
  EXPECT_EQ(restBytes, all.size() - written);
}

TEST_P(AsyncStreamDirectWriteTest, ADirectWriteWaitsBehindQueuedWritesAndAfterClose) {
  auto connection = connect(GetParam(), pool_, peerContext_, true);
  const std::string big = pattern(4 * 1024 * 1024, 1);
  Completion queued;
  // 4 MiB can't fit into the shrunken buffers, so this write is still unfinished at the direct
  // write below, as the peer hasn't read yet.
  connection.stream->writeAll(viewsOf({big}), queued.handler());
  boost::system::error_code error;
  const std::string x = "x";
  // Nothing taken and no error: the direct write must neither overtake the queued one nor treat
  // the wait as a failure.
  EXPECT_EQ(connection.stream->writeSomeNow(viewsOf({x}), error), 0u);
  EXPECT_FALSE(error);
  EXPECT_TRUE(connection.peer.readExactly(big.size()) == big);
  EXPECT_FALSE(queued.wait().first);

  // An owned write made before still leaves first.
  StreamAPI::BufferList owned;
  owned.push_back(DataBlock::copyOf("t"));
  connection.stream->write(std::move(owned));
  // Both outcomes are valid and depend on timing. If "t" is still queued, the direct write takes
  // nothing and "x" is queued behind it; if "t" has left, "x" goes out directly. The peer reads
  // "tx" either way.
  if (connection.stream->writeSomeNow(viewsOf({x}), error) == 0) {
    Completion late;
    connection.stream->writeAll(viewsOf({x}), late.handler());
    EXPECT_FALSE(late.wait().first);
  }
  EXPECT_EQ(connection.peer.readExactly(2), "tx");

  ASSERT_EQ(connection.stream->close().wait_for(seconds(20)), std::future_status::ready);
  // A closed stream answers like a busy one, so a caller can't tell the two apart from this result
  // alone.
  EXPECT_EQ(connection.stream->writeSomeNow(viewsOf({x}), error), 0u);
  EXPECT_FALSE(error);
}

TEST_P(AsyncStreamDirectWriteTest, ADirectWriteToAPartnerThatLeftFails) {
  auto connection = connect(GetParam(), pool_, peerContext_);
  connection.peer.close();
  const std::string block = pattern(1024, 2);
  boost::system::error_code error;
  // TCP learns of the partner's end from the reply to a first write.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  // A write may still succeed after the peer has closed, so the test repeats it until the error
  // shows, with a short pause for the peer's reply to arrive.
  while (!error && std::chrono::steady_clock::now() < deadline) {
    connection.stream->writeSomeNow(viewsOf({block}), error);
    if (!error) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(error);
  // Which of the two errors comes depends on the medium and on the moment at which the stream
  // learns of the end.
  EXPECT_TRUE(error == asio::error::broken_pipe || error == asio::error::connection_reset) << error.message();
}

TEST_P(AsyncStreamDirectWriteTest, CloseRacingDirectWritesNeverWritesToAReusedDescriptor) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto connection = connect(GetParam(), pool_, peerContext_);
    // Keeps the socket from filling up, so the writers stay active. It ends with the first read
    // that comes up short, which the close of the stream brings about.
    std::thread drain([peer = connection.peer] {
      while (peer.readExactly(64 * 1024).size() == 64 * 1024) {
      }
    });
    // The byte stream's sole direct writer, and frame writers on several threads.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> directBytes{0};
    // Holds its own reference to the stream. After the close the calls may go on returning 0
    // without an error, so the loop keeps trying until `stop`, which is what the test needs.
    std::thread direct([&, stream = connection.stream] {
      const std::string block = pattern(512, 3);
      boost::system::error_code error;
      while (!stop.load() && !error) directBytes += stream->writeSomeNow(viewsOf({block}), error);
    });
    // Shares the byte stream with the direct writer. The mixed bytes make no valid frame sequence,
    // which doesn't matter because the peer discards them.
    auto frames = FrameStream::create(static_cast<DomainType>(5), connection.stream, context, context);
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < 3; ++t) {
      writers.emplace_back([&, t] {
        for (std::uint64_t i = 0; !stop.load(); ++i) {
          const FrameStream::WriteGroup group(frames);
          frames->writeFrame(std::make_unique<framing::TaggedFrame>(FrameType::Root, t, "t",
                                                                      DataBlock::copyOf(pattern(100, t)), i));
          frames->writeFrame(std::make_unique<framing::TaggedFrame>(FrameType::Root, t, "t",
                                                                      DataBlock::copyOf(pattern(3000, t)), i));
        }
      });
    }
    // Waits for eight blocks of 512 bytes, so that the close meets writes in full swing; after two
    // seconds it closes regardless.
    const auto busy = std::chrono::steady_clock::now() + seconds(2);
    while (directBytes.load() < 4096 && std::chrono::steady_clock::now() < busy) std::this_thread::yield();
    ASSERT_EQ(connection.stream->close().wait_for(seconds(20)), std::future_status::ready);
    // New sockets now take the lowest free descriptors, the closed one's among them; writes that
    // go on must reach none of them.
    std::vector<Connection> fresh;
    for (int i = 0; i < 4; ++i) fresh.push_back(connect(GetParam(), pool_, peerContext_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    direct.join();
    for (auto& writer : writers) writer.join();
    // Checked only after all writers have been joined, so no late write can arrive behind the
    // check. Nobody writes to the new streams, so a single byte here would be a stray one.
    for (auto& other : fresh) EXPECT_EQ(other.peerAvailable(), 0u);
    EXPECT_EQ(frames->terminate().wait_for(seconds(20)), std::future_status::ready);
    drain.join();
    for (auto& other : fresh) other.stream->close();
  }
}

INSTANTIATE_TEST_SUITE_P(Media, AsyncStreamDirectWriteTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

// Frames over a socket whose buffers are small: large frames leave partly from the writer's
// thread and partly from the pool's, from several threads at once, and arrive whole and in order.
class FrameStreamDirectWriteTest : public ::testing::TestWithParam<Medium> {
 protected:
  void TearDown() override { pool_->stop(); }
  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(4);
  asio::io_context peerContext_;
};

TEST_P(FrameStreamDirectWriteTest, LargeFramesFromSeveralThreadsArriveWholeThroughASmallSocketBuffer) {
  auto& io = pool_->ioContext();
  std::shared_ptr<StreamAPI> writerBytes, readerBytes;
  if (GetParam() == Medium::Local) {
    // Both ends live on the pool's context, since here the reader is an asynchronous stream as
    // well.
    auto [a, b] = connectedPair<asio::local::stream_protocol::socket>(io, io);
    a.set_option(asio::socket_base::send_buffer_size(smallSocketBuffer));
    writerBytes = AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(std::move(a)), pool_);
    readerBytes = AsyncStream<LocalMedium>::create(std::make_shared<LocalMedium>(std::move(b)), pool_);
  } else {
    auto [a, b] = connectedPair<asio::ip::tcp::socket>(io, io);
    a.set_option(asio::socket_base::send_buffer_size(smallSocketBuffer));
    writerBytes = AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(a)), pool_);
    readerBytes = AsyncStream<TcpMedium>::create(std::make_shared<TcpMedium>(std::move(b)), pool_);
  }
  auto writer = FrameStream::create(DomainType::Message, writerBytes, context, context);
  auto reader = FrameStream::create(DomainType::Message, readerBytes, context, context);
  // Reads from the start, so the small socket buffer keeps being emptied while the writers are at
  // work.
  auto collector = FrameCollector::start(reader, FrameCollector::Mode::Continuous);

  constexpr unsigned threads = 3;
  constexpr std::uint64_t perThread = 6;
  // Even indexes give a large frame and odd ones a small one: index 4 has 1048588 bytes, index 5
  // has 205. The check below computes the same content again from the stream ID and the index.
  auto dataOf = [](unsigned thread, std::uint64_t index) {
    return pattern(index % 2 == 0 ? 1024 * 1024 + 3 * index : 200 + index, thread);
  };
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      // Each group holds a large frame and the small one after it: 0 and 1, 2 and 3, 4 and 5.
      // `perThread` must therefore be even.
      for (std::uint64_t i = 0; i < perThread; i += 2) {
        const FrameStream::WriteGroup group(writer);
        for (std::uint64_t j = i; j < i + 2; ++j) {
          writer->writeFrame(
              std::make_unique<framing::TaggedFrame>(FrameType::Root, t, "t", DataBlock::copyOf(dataOf(t, j)), j));
        }
      }
    });
  }
  for (auto& thread : writers) thread.join();
  auto flushed = writer->flush();
  ASSERT_TRUE(collector->waitFor(threads * perThread));
  ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  // The next index expected per stream ID, starting at 0. Order is required only within a thread's
  // own frames; those of different threads may interleave in any way.
  std::map<std::uint32_t, std::uint64_t> next;
  for (const auto& frame : collector->frames()) {
    const std::uint32_t thread = frame->streamID();
    EXPECT_EQ(frame->index(), next[thread]++);
    EXPECT_TRUE(frame->dataView() == dataOf(thread, frame->index())) << *frame;
  }
  EXPECT_EQ(writer->terminate().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(reader->terminate().wait_for(seconds(20)), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Media, FrameStreamDirectWriteTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

}  // namespace
