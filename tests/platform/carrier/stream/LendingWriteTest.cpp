#include "platform/carrier/stream/FrameStream.hpp"

#include "FrameTestSupport.hpp"
#include "TestMedia.hpp"
#include "platform/carrier/framing/LargeBlockCache.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/LocalSendLending.hpp"
#include "platform/carrier/stream/detail/LentBlockKeeper.hpp"
#include "platform/carrier/stream/detail/SplicePipe.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

// Large frame data spliced from the sender's pages over a local socket (LocalSendLending on): the
// bytes on the wire stay each frame's own while the sender reuses its blocks, a block goes back
// only once the partner has read it (also after the connection ended), and a partner that leaves
// ends its own connection only. Lending is off by default: then a partner that splices its socket
// out into a pipe of its own holds only bytes of the socket's own.

namespace {

using namespace carrier_test;
using foundation::vorant::carrier::stream::LocalSendLending;
namespace framing = foundation::vorant::carrier::framing;
namespace detail = foundation::vorant::carrier::stream::detail;
using foundation::vorant::common::DomainType;
using foundation::vorant::common::TransportException;
using framing::DataBlock;
using framing::FrameContext;
using framing::FrameType;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Buffers = std::vector<boost::asio::const_buffer>;

const FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};
constexpr std::size_t headerSize = FrameHeader::defaultFixedHeaderSize();

char byteAt(std::size_t i, unsigned seed) { return static_cast<char>((i * 131 + seed * 7919 + (i >> 12)) & 0xff); }

void fill(char* bytes, std::size_t length, unsigned seed) {
  for (std::size_t i = 0; i < length; ++i) bytes[i] = byteAt(i, seed);
}

// Index of the first byte that differs from the pattern of `seed`, or npos.
std::size_t firstWrong(const std::string& bytes, unsigned seed) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != byteAt(i, seed)) return i;
  }
  return std::string::npos;
}

// Blocks whose release the tests count.
std::atomic<int> countedReleases{0};
void countingRelease(char* bytes) noexcept {
  delete[] bytes;
  countedReleases.fetch_add(1);
}

DataBlock countedBlock(std::size_t length, unsigned seed) {
  DataBlock block{framing::Buffer(new char[length], framing::BufferDeleter{&countingRelease}), length};
  fill(block.buffer.get(), length, seed);
  return block;
}

template <class Condition>
bool waitFor(Condition condition, milliseconds limit = milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

std::unique_ptr<framing::Frame> frameOf(DataBlock&& block, std::uint64_t index) {
  return std::make_unique<framing::TaggedFrame>(FrameType::Root, 9, "t", std::move(block), index);
}

// The data of the next frame on the wire ("" once the stream ended); reads in pieces of `piece`
// bytes with a pause before each when `slow`.
std::string readFrameData(RawPeer& peer, bool slow, std::size_t piece = 64 * 1024) {
  const std::string head = peer.readExactly(headerSize);
  if (head.size() < headerSize) return {};
  const FrameHeader header = FrameHeader::decode(head.data());
  peer.readExactly(header.labelLength + header.tagLength);
  std::string data;
  while (data.size() < header.dataLength) {
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
    const std::string part = peer.readExactly(std::min<std::size_t>(piece, header.dataLength - data.size()));
    if (part.empty()) break;
    data += part;
  }
  return data;
}

class LendingWriteTest : public ::testing::Test {
 protected:
  // Whether the fixture turns lending on (and off again at the end).
  virtual bool lending() const { return true; }

  void SetUp() override {
    if (lending()) LocalSendLending::enable(true);
    countedReleases.store(0);
    auto [stream, peer] = makeStreamAndPeer(Medium::Local, pool_, peerContext_);
    stream_ = stream;
    peer_ = peer;
    stream_->setErrorHandler([this](const TransportException& e) {
      std::lock_guard lock(mutex_);
      errors_.push_back(e.errorID());
    });
    frames_ = FrameStream::create(DomainType::Message, stream_, context, context);
  }

  void TearDown() override {
    if (frames_) {
      EXPECT_EQ(frames_->terminate().wait_for(seconds(20)), std::future_status::ready);
    }
    frames_.reset();
    pool_->stop();
    LocalSendLending::enable(false);
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(3);
  asio::io_context peerContext_;
  std::shared_ptr<StreamAPI> stream_;
  RawPeer peer_;
  std::shared_ptr<FrameStream> frames_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// The sender gives every block back after its write and at once takes blocks of the same class
// from the cache and writes other bytes into them: a block the socket still refers to that went
// back too early shows as foreign bytes in the frame the slow partner reads.
TEST_F(LendingWriteTest, EveryFrameKeepsItsOwnBytesWhileTheSenderReusesItsBlocks) {
  const std::vector<std::size_t> sizes{64 * 1024, 1024 * 1024, 65536 + 4093, 777777, 4 * 1024 * 1024, 300001};
  constexpr int rounds = 3;
  std::vector<std::pair<std::size_t, unsigned>> expected;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) expected.emplace_back(sizes[i], static_cast<unsigned>(expected.size() + 1));
  }
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> faults;
    for (const auto& [size, seed] : expected) {
      const std::string data = readFrameData(peer_, true);
      if (data.size() != size) {
        faults.push_back("frame " + std::to_string(seed) + ": " + std::to_string(data.size()) + " bytes");
        break;
      }
      const std::size_t wrong = firstWrong(data, seed);
      if (wrong != std::string::npos) {
        faults.push_back("frame " + std::to_string(seed) + " of " + std::to_string(size) + " bytes: byte " +
                         std::to_string(wrong) + " is not its own");
      }
    }
    return faults;
  });
  std::uint64_t index = 0;
  for (const auto& [size, seed] : expected) {
    DataBlock block = framing::LargeBlockCache::allocate(size);
    fill(block.buffer.get(), size, seed);
    frames_->writeFrame(frameOf(std::move(block), index++));
    // Blocks of the same class, written over and given back: the cache hands them out next.
    for (int i = 0; i < 3; ++i) {
      DataBlock other = framing::LargeBlockCache::allocate(size);
      std::memset(other.buffer.get(), 0x5a + i, size);
    }
  }
  if (reader.wait_for(seconds(60)) != std::future_status::ready) {
    // The reader waits in a read: ending the partner's socket ends it, so that the future's end
    // does not wait for ever.
    peer_.close();
    FAIL() << "the partner did not read every frame in time";
  }
  const std::vector<std::string> faults = reader.get();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_TRUE(errors().empty());
}

// The connection ends while its spliced bytes wait: the partner still reads all of them and then
// the end, and the blocks come back only after it has read them.
TEST_F(LendingWriteTest, AConnectionThatEndsKeepsItsLentBlocksUntilThePartnerHasReadThem) {
  const std::vector<std::size_t> sizes{64 * 1024, 256 * 1024, 100003};
  for (std::size_t i = 0; i < sizes.size(); ++i) frames_->writeFrame(frameOf(countedBlock(sizes[i], 40 + i), i));
  auto flushed = frames_->flush();
  ASSERT_EQ(flushed.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(flushed.get());
  ASSERT_EQ(frames_->terminate().wait_for(seconds(20)), std::future_status::ready);
  frames_.reset();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(countedReleases.load(), 0) << "a block went back while the partner had not read it";
  EXPECT_GE(detail::LentBlockKeeper::instance().waitingBlocks(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string data = readFrameData(peer_, false);
    ASSERT_EQ(data.size(), sizes[i]);
    EXPECT_EQ(firstWrong(data, 40 + i), std::string::npos) << "frame " << i;
  }
  EXPECT_EQ(peer_.readExactly(1), "") << "the end follows the data";
  EXPECT_TRUE(waitFor([&] { return countedReleases.load() == static_cast<int>(sizes.size()); }));
  EXPECT_TRUE(errors().empty());
}

// The partner closes without reading: the sender's process lives on, the connection ends with
// the usual write failure and the lent blocks go back.
TEST_F(LendingWriteTest, APartnerThatLeavesEndsItsOwnConnectionOnlyAndTheBlocksGoBack) {
  constexpr int lentFrames = 3;
  for (int i = 0; i < lentFrames; ++i) frames_->writeFrame(frameOf(countedBlock(128 * 1024, 60 + i), i));
  auto flushed = frames_->flush();
  ASSERT_EQ(flushed.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(flushed.get());
  peer_.close();
  // Frames written after the partner left fail; the connection ends.
  const auto flushedInTime = [&] {
    auto flushed = frames_->flush();
    return flushed.wait_for(seconds(10)) == std::future_status::ready && flushed.get();
  };
  for (int i = 0; i < 50 && flushedInTime(); ++i) {
    frames_->writeFrame(frameOf(countedBlock(128 * 1024, 70), lentFrames + i));
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(waitFor([&] { return !errors().empty(); }));
  EXPECT_EQ(errors(), std::vector<std::string>{"FrameStream::WriteFailed"});
  EXPECT_TRUE(waitFor([&] { return countedReleases.load() >= lentFrames && detail::LentBlockKeeper::instance().waitingBlocks() == 0; }));
}

// Pipes the process has open now.
std::size_t openPipes() {
  std::size_t pipes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("pipe:", 0) == 0) ++pipes;
  }
  return pipes;
}

// A thread makes its pipe with the first large frame it sends, not before, and that one pipe
// serves every connection it writes for: connections that come and go add no pipes. (The frames
// are written on a thread of the test's own, which has no pipe yet.)
TEST_F(LendingWriteTest, AThreadsPipeComesWithItsFirstLargeFrameAndServesEveryConnection) {
  const auto sendAndRead = [&](std::size_t size) {
    frames_->writeFrame(frameOf(countedBlock(size, 5), 1));
    auto flushed = frames_->flush();
    ASSERT_EQ(flushed.wait_for(seconds(10)), std::future_status::ready);
    ASSERT_TRUE(flushed.get());
    ASSERT_EQ(readFrameData(peer_, false).size(), size);
  };
  std::thread writer([&] {
    const std::size_t before = openPipes();
    sendAndRead(4096);
    sendAndRead(32 * 1024);
    EXPECT_EQ(openPipes(), before) << "small frames need no pipe";
    EXPECT_FALSE(detail::SplicePipe::forThisThread().open());
    sendAndRead(64 * 1024);
    EXPECT_TRUE(detail::SplicePipe::forThisThread().open()) << "this thread's direct write made it";
    const std::size_t withPipe = openPipes();
    EXPECT_GE(withPipe, before + 2);
    // Six more connections open at once, each with a large frame written.
    std::vector<std::shared_ptr<FrameStream>> others;
    std::vector<RawPeer> peers;
    for (int connection = 0; connection < 6; ++connection) {
      auto [stream, peer] = makeStreamAndPeer(Medium::Local, pool_, peerContext_);
      others.push_back(FrameStream::create(DomainType::Message, stream, context, context));
      peers.push_back(peer);
      others.back()->writeFrame(frameOf(countedBlock(64 * 1024, 6), 1));
      auto flushed = others.back()->flush();
      ASSERT_EQ(flushed.wait_for(seconds(10)), std::future_status::ready);
      ASSERT_TRUE(flushed.get());
      ASSERT_EQ(readFrameData(peers.back(), false).size(), 64u * 1024);
    }
    // Beyond this thread's pipe, at most one for each pool thread that went on with a write.
    EXPECT_LE(openPipes(), withPipe + 2 * 3);
    for (auto& other : others) EXPECT_EQ(other->terminate().wait_for(seconds(20)), std::future_status::ready);
  });
  writer.join();
}

class DefaultLocalWriteTest : public LendingWriteTest {
 protected:
  bool lending() const override { return false; }
};

// A partner that moves the bytes out of its socket with splice, as a relay that forwards a local
// socket without copying does, empties the sender's output queue while its pipe still holds what
// it took. By default nothing is lent, so what it holds are the socket's own copies: the sender's
// later writes into the same memory do not show in them.
TEST_F(DefaultLocalWriteTest, APartnerThatSplicesItsSocketOutHoldsOnlyTheBytesItWasSent) {
  EXPECT_FALSE(stream_->lends());
  int relay[2];
  ASSERT_EQ(::pipe2(relay, O_CLOEXEC | O_NONBLOCK), 0);
  ::fcntl(relay[1], F_SETPIPE_SZ, 1 << 20);
  constexpr std::size_t size = 256 * 1024;
  DataBlock block = framing::LargeBlockCache::allocate(size);
  fill(block.buffer.get(), size, 1);
  frames_->writeFrame(frameOf(std::move(block), 1));
  auto flushed = frames_->flush();
  ASSERT_EQ(flushed.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(flushed.get());
  const std::size_t total = headerSize + 1 + size;
  std::size_t moved = 0;
  ASSERT_TRUE(waitFor([&] {
    const ssize_t got = ::splice(peer_.descriptor(), nullptr, relay[1], nullptr, total - moved, SPLICE_F_NONBLOCK);
    if (got > 0) moved += static_cast<std::size_t>(got);
    return moved == total;
  }));
  // Another write (where a lent block would go back), then the same memory written over.
  frames_->writeFrame(frameOf(DataBlock::copyOf("x"), 2));
  std::this_thread::sleep_for(milliseconds(50));
  for (int i = 0; i < 8; ++i) {
    DataBlock other = framing::LargeBlockCache::allocate(size);
    std::memset(other.buffer.get(), 'S', size);
  }
  std::string wire(total, '\0');
  std::size_t at = 0;
  while (at < total) {
    const ssize_t got = ::read(relay[0], wire.data() + at, total - at);
    if (got <= 0) break;
    at += static_cast<std::size_t>(got);
  }
  ::close(relay[0]);
  ::close(relay[1]);
  ASSERT_EQ(at, total);
  const std::string data = wire.substr(total - size);
  const std::size_t wrong = firstWrong(data, 1);
  EXPECT_EQ(wrong, std::string::npos) << "the partner's pipe shows bytes written later: " << data.substr(wrong, 8);
}

// A byte stream without socket that takes every direct write whole and lends every piece it is
// offered; the partner has read as far as the test says, and the blocks handed over at the end
// are kept until the test drops them.
class LendingStream final : public StreamAPI {
 public:
  explicit LendingStream(std::shared_ptr<IOServiceThreadpool> pool) : pool_(std::move(pool)) {}

  std::atomic<std::uint64_t> partnerOffset{0};

  bool lends() const override { return true; }
  std::size_t writeSomeNow(const Buffers& source, boost::system::error_code& error) override {
    Lending none;
    return writeSomeNowLending(source, none, error);
  }
  std::size_t writeSomeNowLending(const Buffers& source, Lending& lending, boost::system::error_code& error) override {
    error.clear();
    std::lock_guard lock(mutex_);
    lending.start = sent_;
    lending.lent = lending.count;
    offered_ += lending.count;
    for (const auto& buffer : source) sent_ += buffer.size();
    return static_cast<std::size_t>(sent_ - lending.start);
  }
  bool partnerRead(std::uint64_t& bytes) override {
    bytes = partnerOffset.load();
    return true;
  }
  void keepUntilRead(std::vector<DataBlock>&& blocks) override {
    std::lock_guard lock(mutex_);
    for (auto& block : blocks) kept_.push_back(std::move(block));
  }
  void writeAll(Buffers&& source, IoHandler&& handler) override {
    {
      std::lock_guard lock(mutex_);
      for (const auto& buffer : source) sent_ += buffer.size();
    }
    pool_->post([handler = std::move(handler)] { handler({}, 0); });
  }
  void read(BufferList&&, ReadHandler&&) override { ADD_FAILURE() << "no read expected"; }
  void write(BufferList&&, IoHandler&&) override { ADD_FAILURE() << "no owned write expected"; }
  void readSome(boost::asio::mutable_buffer, IoHandler&&) override { ADD_FAILURE() << "no read expected"; }
  void setErrorHandler(ErrorHandler&&) override {}
  void reportError(const TransportException& exception) override { ADD_FAILURE() << exception.what(); }
  std::shared_future<void> close() override {
    open_ = false;
    return closed_;
  }
  void closeAsync(std::function<void()>&& handler) override { pool_->post(std::move(handler)); }
  bool isOpen() const override { return open_.load(); }
  const std::shared_ptr<IOServiceThreadpool>& pool() const override { return pool_; }

  std::size_t offered() {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  std::size_t kept() {
    std::lock_guard lock(mutex_);
    return kept_.size();
  }
  void dropKept() {
    std::lock_guard lock(mutex_);
    kept_.clear();
  }

 private:
  const std::shared_ptr<IOServiceThreadpool> pool_;
  std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::size_t offered_ = 0;
  std::vector<DataBlock> kept_;
  std::atomic<bool> open_{true};
  std::promise<void> closedPromise_;
  const std::shared_future<void> closed_ = [this] {
    closedPromise_.set_value();
    return closedPromise_.get_future().share();
  }();
};

// Lent blocks go back exactly when the partner has read past their last byte (at the start of a
// write, or by the timer once the output is idle), no more than the bound is lent at once, and
// what is unread at the end goes to the byte stream.
TEST(LendingDemultiplexerTest, LentBlocksGoBackOnceReadWithinTheBoundAndWhatIsUnreadIsHandedOver) {
  countedReleases.store(0);
  auto pool = IOServiceThreadpool::create(2);
  auto stream = std::make_shared<LendingStream>(pool);
  auto frames = FrameStream::create(DomainType::Message, stream, context, context);
  constexpr std::size_t large = 1024 * 1024;
  constexpr std::size_t small = 100;
  std::vector<std::uint64_t> dataEnds;  // the stream offset after each frame's data
  std::uint64_t at = 0;
  // Every write is direct (a writer back within a few microseconds would be in a burst).
  auto write = [&](std::size_t size) {
    std::this_thread::sleep_for(milliseconds(1));
    at += headerSize + 1 + size;
    dataEnds.push_back(at);
    frames->writeFrame(frameOf(countedBlock(size, 1), dataEnds.size()));
  };
  const std::size_t bound = 8 * 1024 * 1024 / large;
  for (std::size_t i = 0; i <= bound; ++i) write(large);
  EXPECT_EQ(stream->offered(), bound) << "beyond the bound a segment goes the usual way";
  EXPECT_EQ(countedReleases.load(), 1);
  // One byte short of the third frame's end: the first two go back when the next write starts.
  stream->partnerOffset = dataEnds[2] - 1;
  write(small);
  EXPECT_EQ(countedReleases.load(), 1 + 2 + 1);
  // Everything read while the output is idle: the timer gives the rest back.
  stream->partnerOffset = at;
  EXPECT_TRUE(waitFor([&] { return countedReleases.load() == static_cast<int>(bound) + 2; }));
  // Lent and unread at the end: handed to the byte stream, not released.
  write(large);
  write(large);
  EXPECT_EQ(stream->offered(), bound + 2);
  ASSERT_EQ(frames->terminate().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(stream->kept(), 2u);
  EXPECT_EQ(countedReleases.load(), static_cast<int>(bound) + 2);
  stream->dropKept();
  EXPECT_EQ(countedReleases.load(), static_cast<int>(bound) + 4);
  frames.reset();
  pool->stop();
}

// The splice stage alone over a raw local socket pair: the socket taking part of a lent piece,
// and a partner gone, with what must hold afterwards.
class SplicePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    sender_ = fds[0];
    receiver_ = fds[1];
    const int small = 64 * 1024;
    ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void TearDown() override {
    ::close(sender_);
    if (receiver_ >= 0) ::close(receiver_);
  }

  // Reads what the receiver holds now.
  std::string drain() {
    std::string out;
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(receiver_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(got));
    }
  }

  int sender_ = -1;
  int receiver_ = -1;
};

// A socket that takes only part of a spliced piece: exactly the bytes it took count, the rest
// leaves the pipe, and the next call's bytes follow them on the wire with nothing in between.
TEST_F(SplicePipeTest, ThePipeIsEmptyAfterASocketThatTookPartOfAPiece) {
  detail::SplicePipe pipe;
  bool failed = false;
  std::string header = "head";
  std::string large(1024 * 1024, '\0');
  fill(large.data(), large.size(), 3);
  std::string wire;
  std::string expected = header + large;
  std::size_t at = 0;
  for (int round = 0; round < 10000 && at < expected.size(); ++round) {
    Buffers source;
    if (at < header.size()) source.emplace_back(header.data() + at, header.size() - at);
    const std::size_t largeFrom = at < header.size() ? 0 : at - header.size();
    source.emplace_back(large.data() + largeFrom, large.size() - largeFrom);
    std::size_t lent = 0;
    boost::system::error_code error;
    const std::size_t lendable = source.size() - 1;  // the large piece
    bool failedNow = false;
    const std::size_t sent = pipe.send(sender_, source, &lendable, 1, lent, failedNow, error);
    ASSERT_FALSE(error) << error.message();
    failed = failed || failedNow;
    at += sent;
    const std::string got = drain();
    wire += got;
    ASSERT_EQ(wire, expected.substr(0, wire.size())) << "round " << round;
  }
  ASSERT_TRUE(waitFor([&] {
    wire += drain();
    return wire.size() >= expected.size();
  }));
  EXPECT_EQ(wire, expected);
  EXPECT_FALSE(failed);
}

// Splicing to a partner that left: an error for this connection, no signal for the process
// (SIGPIPE keeps its default action here, which would end it), nothing left pending, and the
// thread's signal mask as it was.
TEST_F(SplicePipeTest, APartnerThatLeftGivesAnErrorAndNoSignal) {
  struct DefaultSigPipe {
    void (*previous)(int) = ::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigPipe() { ::signal(SIGPIPE, previous); }
  } defaultAction;
  ::close(receiver_);
  receiver_ = -1;
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  detail::SplicePipe pipe;
  std::string large(256 * 1024, 'x');
  const Buffers source{boost::asio::buffer(large)};
  const std::size_t lendable[] = {0};
  std::size_t lent = 0;
  bool failed = false;
  boost::system::error_code error;
  EXPECT_EQ(pipe.send(sender_, source, lendable, 1, lent, failed, error), 0u);
  EXPECT_EQ(error, boost::asio::error::broken_pipe);
  EXPECT_EQ(lent, 0u);
  sigset_t after;
  sigset_t pending;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
}

}  // namespace
