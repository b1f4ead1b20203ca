/*
 * Exercises the asynchronous side of the byte stream over connected local and TCP pairs: owned
 * reads and writes, raw reads, full reads, close and error reporting. One stream of a pair usually
 * writes while the other reads, and handlers hand their results to the test thread through
 * promises, whose futures are waited for with a limit. Many handlers refer to locals of the test,
 * so a test has to wait for them before it returns.
 */
#include "platform/carrier/stream/AsyncStream.hpp"

#include "TestMedia.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace carrier_test;
using foundation::vorant::carrier::framing::DataBlock;
using std::chrono::seconds;

class AsyncStreamTest : public ::testing::TestWithParam<Medium> {
 protected:
  void TearDown() override { pool_->stop(); }
  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
};

// The blocks own copies of the texts, so the views need to be valid only during this call.
StreamAPI::BufferList listOf(std::initializer_list<std::string_view> texts) {
  StreamAPI::BufferList list;
  for (auto text : texts) list.push_back(DataBlock::copyOf(text));
  return list;
}

// The sizes set how many bytes a read asks for, block by block.
StreamAPI::BufferList emptyBuffers(std::initializer_list<std::size_t> sizes) {
  StreamAPI::BufferList list;
  for (auto size : sizes) list.push_back(DataBlock::allocate(size));
  return list;
}

TEST_P(AsyncStreamTest, OwnedBuffersArriveInOrderAndHandlersRunOnPoolThreads) {
  auto [a, b] = makeStreamPair(GetParam(), pool_);
  std::promise<std::thread::id> written;
  // The count covers this write's two buffers, 2 + 3 bytes, and not the "f" of the next write.
  a->write(listOf({"ab", "cde"}), [&](const boost::system::error_code& error, std::size_t bytes) {
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, 5u);
    written.set_value(std::this_thread::get_id());
  });
  a->write(listOf({"f"}));  // no handler wanted

  std::promise<std::pair<std::string, bool>> read;
  // The read's buffers are cut differently from the written ones: "ab", "cde" and "f" must fill 1
  // and 5 bytes as "a" and "bcdef". The read completes only once both are full.
  b->read(emptyBuffers({1, 5}), [&](StreamAPI::BufferList&& buffers, bool closed) {
    read.set_value({std::string(buffers[0].view()) + "|" + std::string(buffers[1].view()), closed});
  });
  auto readFuture = read.get_future();
  ASSERT_EQ(readFuture.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(readFuture.get(), (std::pair<std::string, bool>{"a|bcdef", false}));
  auto writtenFuture = written.get_future();
  ASSERT_EQ(writtenFuture.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_NE(writtenFuture.get(), std::this_thread::get_id());
}

TEST_P(AsyncStreamTest, ReadEndingEarlyReportsClosedWithTheBytesFilled) {
  auto [a, b] = makeStreamPair(GetParam(), pool_);
  a->write(listOf({"xy"}));
  // Follows the write at once, yet "xy" must still reach the reader before the end of the stream
  // does.
  a->close();
  std::promise<std::pair<std::string, bool>> read;
  // Four bytes are asked for and two come, so the block handed back must be cut to the filled part
  // for its view to equal "xy".
  b->read(emptyBuffers({4}), [&](StreamAPI::BufferList&& buffers, bool closed) {
    read.set_value({std::string(buffers[0].view()), closed});
  });
  auto future = read.get_future();
  ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::pair<std::string, bool>{"xy", true}));
}

TEST_P(AsyncStreamTest, CloseCancelsPendingAndQueuedOperationsAndCompletes) {
  auto [a, b] = makeStreamPair(GetParam(), pool_);
  std::promise<bool> first, second;
  // `b` sends nothing, so this read stays pending and the two after it wait as well; only the
  // close can end them.
  a->read(emptyBuffers({1}), [&](StreamAPI::BufferList&&, bool closed) { first.set_value(closed); });
  a->read(emptyBuffers({1}), [&](StreamAPI::BufferList&&, bool closed) { second.set_value(closed); });
  std::promise<boost::system::error_code> raw;
  char byte = 0;
  a->readSome(boost::asio::buffer(&byte, 1),
              [&](const boost::system::error_code& error, std::size_t) { raw.set_value(error); });
  auto closed = a->close();
  // The stream counts as closed as soon as `close` returns, even if the returned future isn't
  // ready yet.
  EXPECT_FALSE(a->isOpen());
  ASSERT_EQ(closed.wait_for(seconds(10)), std::future_status::ready);
  // Taking the futures this late is fine, because a promise keeps a value that was set earlier.
  auto f1 = first.get_future(), f2 = second.get_future();
  auto f3 = raw.get_future();
  ASSERT_EQ(f1.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(f3.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  EXPECT_EQ(f3.get(), boost::asio::error::operation_aborted);

  // Operations after the close fail at once; a second close is the same close.
  std::promise<boost::system::error_code> late;
  a->write(listOf({"z"}), [&](const boost::system::error_code& error, std::size_t) { late.set_value(error); });
  auto lateFuture = late.get_future();
  ASSERT_EQ(lateFuture.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(lateFuture.get(), boost::asio::error::operation_aborted);
  // A wait of zero seconds: the repeated close must already be complete.
  EXPECT_EQ(a->close().wait_for(seconds(0)), std::future_status::ready);

  std::promise<void> notified;
  a->closeAsync([&] { notified.set_value(); });
  EXPECT_EQ(notified.get_future().wait_for(seconds(10)), std::future_status::ready);
}

// A byte stream that leaves `readFull` to the piece-by-piece default.
class PieceByPiece : public StreamAPI {
 public:
  // Forwards to a stream that it shares with its creator, so both work on the same incoming bytes.
  explicit PieceByPiece(std::shared_ptr<StreamAPI> inner) : inner_(std::move(inner)) {}
  void read(BufferList&& b, ReadHandler&& h) override { inner_->read(std::move(b), std::move(h)); }
  void write(BufferList&& b, IoHandler&& h) override { inner_->write(std::move(b), std::move(h)); }
  // At most a MiB a piece: a byte stream may fill a whole target in one read while the writer
  // keeps ahead of it, and the pieces are what this reader is for.
  void readSome(boost::asio::mutable_buffer t, IoHandler&& h) override {
    // Counts the calls, which shows that the default really read in pieces.
    ++pieces;
    inner_->readSome(boost::asio::buffer(t.data(), std::min<std::size_t>(t.size(), 1024 * 1024)), std::move(h));
  }
  void writeAll(std::vector<boost::asio::const_buffer>&& s, IoHandler&& h) override {
    inner_->writeAll(std::move(s), std::move(h));
  }
  void setErrorHandler(ErrorHandler&& h) override { inner_->setErrorHandler(std::move(h)); }
  void reportError(const foundation::vorant::common::TransportException& e) override { inner_->reportError(e); }
  std::shared_future<void> close() override { return inner_->close(); }
  void closeAsync(std::function<void()>&& h) override { inner_->closeAsync(std::move(h)); }
  bool isOpen() const override { return inner_->isOpen(); }
  const std::shared_ptr<IOServiceThreadpool>& pool() const override { return inner_->pool(); }
  // Atomic because later pieces may be requested from pool threads while the test thread owns the
  // object.
  std::atomic<int> pieces{0};

 private:
  std::shared_ptr<StreamAPI> inner_;
};

TEST_P(AsyncStreamTest, ReadFullFillsTheWholeTargetFromManyWritesOrReportsWhatCameBeforeTheEnd) {
  auto [a, b] = makeStreamPair(GetParam(), pool_);
  auto pieceByPiece = std::make_shared<PieceByPiece>(b);
  // Both readers take from `b`, so each must have its full 16 MiB before the next one starts;
  // otherwise they would split the bytes between them.
  for (StreamAPI* reader : {static_cast<StreamAPI*>(b.get()), static_cast<StreamAPI*>(pieceByPiece.get())}) {
    // More than the socket's buffers hold (local sockets ask for 2 MiB each, which the system
    // may double), in many writes: the read completes once, with all of it.
    const std::size_t size = 16 * 1024 * 1024;
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + 3);
    std::string received(size, '\0');
    // Shared with the handler, so the promise is still there if the handler runs after a failed
    // assertion has ended the test. The target string has no such protection and must outlive the
    // read.
    auto done = std::make_shared<std::promise<std::pair<boost::system::error_code, std::size_t>>>();
    reader->readFull(boost::asio::buffer(received),
                     [done](const boost::system::error_code& error, std::size_t bytes) { done->set_value({error, bytes}); });
    // 168 writes, the last with 77216 bytes. The read is already waiting, so the data is taken out
    // while the writes are still being queued.
    for (std::size_t at = 0; at < size; at += 100000) {
      a->write(listOf({std::string_view(sent).substr(at, 100000)}));
    }
    auto future = done->get_future();
    ASSERT_EQ(future.wait_for(seconds(20)), std::future_status::ready);
    const auto [error, bytes] = future.get();
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, size);
    EXPECT_TRUE(received == sent);
  }
  // With at most 1 MiB per piece, 16 MiB take at least 16 calls.
  EXPECT_GT(pieceByPiece->pieces.load(), 1);

  // The end of the stream in the middle: the error, with the bytes that came.
  std::string rest(10, '\0');
  auto ended = std::make_shared<std::promise<std::pair<boost::system::error_code, std::size_t>>>();
  // Asks for ten bytes of which only "four" will come, so the read can end only through the close.
  b->readFull(boost::asio::buffer(rest),
              [ended](const boost::system::error_code& error, std::size_t bytes) { ended->set_value({error, bytes}); });
  a->write(listOf({"four"}));
  a->close();
  auto future = ended->get_future();
  ASSERT_EQ(future.wait_for(seconds(20)), std::future_status::ready);
  const auto [error, bytes] = future.get();
  // Any error will do here; the byte count tells how much of the target is valid.
  EXPECT_TRUE(error);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(rest.substr(0, 4), "four");
}

TEST_P(AsyncStreamTest, ErrorHandlerRunsOnAPoolThreadWithTheException) {
  auto [a, b] = makeStreamPair(GetParam(), pool_);
  // No handler is set yet, so this report must pass without harm. It must not be kept for later
  // either: the handler below would then see "T::None" first.
  a->reportError({"nobody listens", foundation::vorant::common::Severity::Error, "T::None", 0});
  std::promise<std::pair<std::string, std::thread::id>> reported;
  // Sets a promise, so the handler may run only once; a second report would make `set_value`
  // throw.
  a->setErrorHandler([&](const foundation::vorant::common::TransportException& e) {
    reported.set_value({e.errorID(), std::this_thread::get_id()});
  });
  a->reportError({"text", foundation::vorant::common::Severity::Fatal, "T::Failed", 9});
  auto future = reported.get_future();
  ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  auto [id, thread] = future.get();
  EXPECT_EQ(id, "T::Failed");
  EXPECT_NE(thread, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Media, AsyncStreamTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

}  // namespace
