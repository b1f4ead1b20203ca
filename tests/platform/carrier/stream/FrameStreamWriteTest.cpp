#include "platform/carrier/stream/FrameStream.hpp"

#include "FrameTestSupport.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/detail/FrameDemultiplexer.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

// The write path of the frame stream against a scripted byte stream: how much a direct write
// takes, when the asynchronous rest completes and how the writes are cut is up to the test.

namespace {

using namespace carrier_test;
namespace framing = foundation::vorant::carrier::framing;
namespace stream = foundation::vorant::carrier::stream;
using foundation::vorant::common::DomainType;
using foundation::vorant::common::TransportException;
using foundation::vorant::threadpool::IOServiceThreadpool;
using framing::DataBlock;
using framing::FrameContext;
using framing::FrameType;
using std::chrono::seconds;
using stream::StreamAPI;
using WriteGroup = FrameStream::WriteGroup;

const FrameContext context{1, FrameHeader::defaultFixedHeaderSize(), true, true};
constexpr std::size_t takeAll = std::numeric_limits<std::size_t>::max();

std::string bytesOf(const std::vector<boost::asio::const_buffer>& buffers, std::size_t limit = takeAll) {
  std::string out;
  for (const auto& buffer : buffers) {
    if (out.size() >= limit) break;
    out.append(static_cast<const char*>(buffer.data()), std::min(buffer.size(), limit - out.size()));
  }
  return out;
}

// A byte stream without socket. A direct write takes at most `directLimit` bytes per call (or
// fails with `directError`); writeAll records its bytes and waits until the test completes it.
class ScriptedStream final : public StreamAPI, public std::enable_shared_from_this<ScriptedStream> {
 public:
  explicit ScriptedStream(std::shared_ptr<IOServiceThreadpool> pool) : pool_(std::move(pool)) {}

  std::size_t directLimit = takeAll;
  boost::system::error_code directError;

  void read(BufferList&&, ReadHandler&&) override { ADD_FAILURE() << "no read expected"; }
  void write(BufferList&&, IoHandler&&) override { ADD_FAILURE() << "no owned write expected"; }
  // A read waits until the stream closes.
  void readSome(boost::asio::mutable_buffer, IoHandler&& handler) override {
    std::lock_guard lock(mutex_);
    reader_ = std::move(handler);
  }

  std::size_t writeSomeNow(const std::vector<boost::asio::const_buffer>& source,
                           boost::system::error_code& error) override {
    std::lock_guard lock(mutex_);
    ++directCalls_;
    error = directError;
    if (error) return 0;
    const std::string taken = bytesOf(source, directLimit);
    if (!taken.empty()) ++writes_;
    wire_ += taken;
    return taken.size();
  }

  void writeAll(std::vector<boost::asio::const_buffer>&& source, IoHandler&& handler) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    asyncBytes_.push_back(bytesOf(source));
    asyncHandlers_.push_back(std::move(handler));
  }

  /// Completes the oldest asynchronous write; false when none waits.
  bool completeAsync(const boost::system::error_code& error = {}) {
    IoHandler handler;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mutex_);
      if (asyncHandlers_.empty()) return false;
      handler = std::move(asyncHandlers_.front());
      asyncHandlers_.erase(asyncHandlers_.begin());
      bytes = asyncBytes_.front().size();
      if (!error) wire_ += asyncBytes_.front();
      asyncBytes_.erase(asyncBytes_.begin());
    }
    handler(error, error ? 0 : bytes);
    return true;
  }

  void setErrorHandler(ErrorHandler&& handler) override {
    std::lock_guard lock(mutex_);
    errorHandler_ = std::move(handler);
  }
  void reportError(const TransportException& exception) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(exception);
  }
  std::shared_future<void> close() override {
    open_ = false;
    IoHandler reader;
    {
      std::lock_guard lock(mutex_);
      reader = std::move(reader_);
    }
    if (reader) {
      pool_->post([reader = std::move(reader)] { reader(boost::asio::error::operation_aborted, 0); });
    }
    return closed_;
  }
  void closeAsync(std::function<void()>&& handler) override {
    close();
    pool_->post(std::move(handler));
  }
  bool isOpen() const override { return open_.load(); }
  const std::shared_ptr<IOServiceThreadpool>& pool() const override { return pool_; }

  std::string wire() {
    std::lock_guard lock(mutex_);
    return wire_;
  }
  /// Socket writes made: direct ones that took bytes and asynchronous ones.
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int directCalls() {
    std::lock_guard lock(mutex_);
    return directCalls_;
  }
  std::size_t asyncWaiting() {
    std::lock_guard lock(mutex_);
    return asyncHandlers_.size();
  }
  std::vector<TransportException> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  const std::shared_ptr<IOServiceThreadpool> pool_;
  std::mutex mutex_;
  std::string wire_;
  int writes_ = 0;
  int directCalls_ = 0;
  std::vector<std::string> asyncBytes_;
  std::vector<IoHandler> asyncHandlers_;
  std::vector<TransportException> errors_;
  ErrorHandler errorHandler_;
  IoHandler reader_;
  std::atomic<bool> open_{true};
  std::promise<void> closedPromise_;
  std::shared_future<void> closed_ = [this] {
    closedPromise_.set_value();
    return closedPromise_.get_future().share();
  }();
};

std::unique_ptr<Frame> tagged(std::uint64_t index, std::string data) {
  return std::make_unique<framing::TaggedFrame>(FrameType::Root, 9, "t", DataBlock::copyOf(data), index);
}

// The four frames of a message; the root's data as given.
void writeMessage(FrameStream& frames, const std::string& data) {
  frames.writeFrame(std::make_unique<framing::StartMessage>(9, "Name", 1, "tag"));
  frames.writeFrame(tagged(1, "routing"));
  frames.writeFrame(tagged(2, data));
  frames.writeFrame(std::make_unique<framing::EndMessage>(9, 3, "Name"));
}

std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

class FrameStreamWriteTest : public ::testing::Test {
 protected:
  void open(const FrameContext& writeContext = context) {
    frames_ = FrameStream::create(DomainType::Message, bytes_, context, writeContext);
  }
  void TearDown() override {
    while (bytes_->completeAsync()) {
    }
    if (frames_) {
      EXPECT_EQ(frames_->terminate().wait_for(seconds(20)), std::future_status::ready);
    }
    frames_.reset();
    pool_->stop();
  }
  // The wire bytes of one message, written whole by a stream that takes everything.
  std::string wireOfMessage(const std::string& data) {
    auto bytes = std::make_shared<ScriptedStream>(pool_);
    auto frames = FrameStream::create(DomainType::Message, bytes, context, context);
    writeMessage(*frames, data);
    while (bytes->completeAsync()) {
    }
    return bytes->wire();
  }

  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
  std::shared_ptr<ScriptedStream> bytes_ = std::make_shared<ScriptedStream>(pool_);
  std::shared_ptr<FrameStream> frames_;
};

TEST_F(FrameStreamWriteTest, FramesOfAWriteGroupLeaveInOneWriteWhenTheLastGroupCloses) {
  open();
  const std::string expected = wireOfMessage("payload");
  // The first write of a connection finds the output idle and leaves at once, on this thread;
  // a flush after it is ready at once.
  {
    const WriteGroup group(frames_);
    writeMessage(*frames_, "payload");
  }
  EXPECT_EQ(bytes_->writes(), 1);
  EXPECT_EQ(bytes_->wire(), expected);
  EXPECT_EQ(bytes_->asyncWaiting(), 0u);
  EXPECT_EQ(frames_->flush().wait_for(seconds(0)), std::future_status::ready);

  const auto clone = FrameStream::clone(static_cast<DomainType>(5), frames_);
  {
    const WriteGroup outer(frames_);
    {
      const WriteGroup inner(frames_);
      writeMessage(*frames_, "payload");
    }
    // Another frame stream of the connection, and a group closing, leave the frames held.
    clone->writeFrame(tagged(0, "x"));
    EXPECT_EQ(bytes_->writes(), 1);
  }
  // Directly or (right after the write before) asynchronously: one write either way.
  EXPECT_EQ(bytes_->writes(), 2);
  while (bytes_->completeAsync()) {
  }
  EXPECT_EQ(bytes_->wire().substr(expected.size(), expected.size()), expected);

  // Without a group the frames start writes of their own.
  writeMessage(*frames_, "payload");
  EXPECT_GT(bytes_->writes(), 2);

  // An empty stream and a stream without connection make no group at all.
  const WriteGroup none(std::shared_ptr<FrameStream>{});
}

TEST_F(FrameStreamWriteTest, AGroupLeftByAnExceptionIsClosedAndItsFramesLeave) {
  open();
  try {
    const WriteGroup group(frames_);
    frames_->writeFrame(tagged(0, "before"));
    throw std::runtime_error("serializer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(bytes_->writes(), 1);
  frames_->writeFrame(tagged(1, "after"));  // no group is left open
  EXPECT_EQ(bytes_->writes(), 2);
}

TEST_F(FrameStreamWriteTest, AGroupLetsItsFramesGoOnceTheyPassTheHoldLimit) {
  FrameContext small = context;
  small.maxPendingOutput = 64 * 1024;  // holds at most half of it
  open(small);
  const WriteGroup group(frames_);
  frames_->writeFrame(tagged(0, "small"));
  EXPECT_EQ(bytes_->writes(), 0);
  frames_->writeFrame(tagged(1, pattern(40 * 1024)));
  EXPECT_EQ(bytes_->writes(), 1);
  EXPECT_TRUE(bytes_->errors().empty());
}

TEST_F(FrameStreamWriteTest, WhatADirectWriteLeavesGoesOnAsynchronouslyFromTheNextByte) {
  // A 40 KiB root data part leaves from the frame's own buffer: the cuts fall before it, into
  // it, and after it.
  const std::string data = pattern(40 * 1024);
  const std::string expected = wireOfMessage(data);
  const std::size_t header = FrameHeader::defaultFixedHeaderSize();
  const std::size_t dataStart = expected.find(data.substr(0, 64));
  ASSERT_NE(dataStart, std::string::npos);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{5}, header, dataStart, dataStart + 1,
                                  dataStart + data.size() / 2, dataStart + data.size(), expected.size() - 1}) {
    SCOPED_TRACE(limit);
    auto bytes = std::make_shared<ScriptedStream>(pool_);
    bytes->directLimit = limit;
    auto frames = FrameStream::create(DomainType::Message, bytes, context, context);
    {
      const WriteGroup group(frames);
      writeMessage(*frames, data);
    }
    auto flushed = frames->flush();
    EXPECT_EQ(bytes->wire(), expected.substr(0, limit));
    ASSERT_EQ(bytes->asyncWaiting(), 1u);
    EXPECT_NE(flushed.wait_for(seconds(0)), std::future_status::ready);
    // Frames written meanwhile gather behind the write in flight.
    frames->writeFrame(tagged(4, "later"));
    EXPECT_EQ(bytes->asyncWaiting(), 1u);
    ASSERT_TRUE(bytes->completeAsync());
    EXPECT_EQ(bytes->wire().substr(0, expected.size()), expected);
    ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_TRUE(flushed.get());
    while (bytes->completeAsync()) {
    }
    EXPECT_EQ(frames->terminate().wait_for(seconds(20)), std::future_status::ready);
  }
}

TEST_F(FrameStreamWriteTest, TheCompletionOfAWriteStartsTheNextBatchWhileGroupsAreOpen) {
  bytes_->directLimit = 0;  // the socket takes nothing at once
  open();
  frames_->writeFrame(tagged(0, "first"));
  ASSERT_EQ(bytes_->asyncWaiting(), 1u);
  const WriteGroup group(frames_);
  // Another thread's frame waits behind the write in flight (this thread's own would stay in
  // its group until the group closes).
  std::thread([&] { frames_->writeFrame(tagged(1, "held")); }).join();
  EXPECT_EQ(bytes_->asyncWaiting(), 1u);
  // The completion tries the next batch directly first, then hands it on.
  const int directBefore = bytes_->directCalls();
  ASSERT_TRUE(bytes_->completeAsync());
  EXPECT_EQ(bytes_->directCalls(), directBefore + 1);
  EXPECT_EQ(bytes_->asyncWaiting(), 1u);
  ASSERT_TRUE(bytes_->completeAsync());
  EXPECT_NE(bytes_->wire().find("held"), std::string::npos);
}

TEST_F(FrameStreamWriteTest, AFailingDirectWriteEndsTheConnectionAsAFailedWriteDoes) {
  for (const int code : {EPIPE, ECONNRESET}) {
    auto bytes = std::make_shared<ScriptedStream>(pool_);
    bytes->directError = boost::system::error_code(code, boost::asio::error::get_system_category());
    auto frames = FrameStream::create(DomainType::Message, bytes, context, context);
    auto collector = FrameCollector::start(frames, FrameCollector::Mode::Continuous);
    frames->writeFrame(tagged(0, "lost"));
    ASSERT_TRUE(collector->waitEnded());
    const auto errors = bytes->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].errorID(), "FrameStream::WriteFailed");
    EXPECT_EQ(std::string(errors[0].what()), "Writing frames failed: " + bytes->directError.message());
    auto flushed = frames->flush();
    ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_FALSE(flushed.get());
    frames->writeFrame(tagged(1, "dropped"));
    EXPECT_EQ(bytes->directCalls(), 1);
    EXPECT_EQ(bytes->asyncWaiting(), 0u);
  }
}

TEST_F(FrameStreamWriteTest, TerminateWaitsForTheFramesAGroupHolds) {
  open();
  auto group = std::make_unique<WriteGroup>(frames_);
  frames_->writeFrame(tagged(0, "held"));
  auto ended = frames_->terminate();
  EXPECT_NE(ended.wait_for(seconds(0)), std::future_status::ready);
  EXPECT_TRUE(bytes_->wire().empty());
  group.reset();
  ASSERT_EQ(ended.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_NE(bytes_->wire().find("held"), std::string::npos);
}

// The frames of a wire, as their headers (the wire holds whole frames only).
std::vector<FrameHeader> headersOf(const std::string& wire) {
  std::vector<FrameHeader> headers;
  std::size_t at = 0;
  while (at < wire.size()) {
    EXPECT_GE(wire.size() - at, FrameHeader::defaultFixedHeaderSize());
    if (wire.size() - at < FrameHeader::defaultFixedHeaderSize()) break;
    headers.push_back(FrameHeader::decode(wire.data() + at));
    at += FrameHeader::defaultFixedHeaderSize() + headers.back().bodyLength();
  }
  EXPECT_EQ(at, wire.size());
  return headers;
}

FrameHeader headerOf(FrameType type, std::uint32_t streamID, std::uint64_t messageID, std::uint64_t index) {
  FrameHeader header;
  header.type = static_cast<std::uint8_t>(type);
  header.streamID = streamID;
  header.messageID = messageID;
  header.index = index;
  return header;
}

// The frames of one message of writer `writer`, number `n`, on stream ID `streamID`. Odd
// messages write their start and end frames as parts, even ones as frame objects.
void writeNumberedMessage(FrameStream& frames, std::uint32_t streamID, std::uint64_t writer, std::uint64_t n) {
  const std::uint64_t id = writer << 32 | n;
  const bool parts = n % 2 == 1;
  if (parts) {
    frames.writeFrameParts(headerOf(FrameType::StartMessage, streamID, id, 0), "Name", "tag", {});
  } else {
    frames.writeFrame(std::make_unique<framing::StartMessage>(streamID, "Name", id, "tag"));
  }
  for (std::uint64_t index = 1; index <= 2; ++index) {
    auto frame = std::make_unique<framing::TaggedFrame>(FrameType::Root, streamID, "t", DataBlock::copyOf("data"), index);
    frame->setMessageID(id);
    frames.writeFrame(std::move(frame));
  }
  if (parts) {
    frames.writeFrameParts(headerOf(FrameType::EndMessage, streamID, id, 3), "Name", {}, {});
    return;
  }
  auto end = std::make_unique<framing::EndMessage>(streamID, 3, "Name");
  end->setMessageID(id);
  frames.writeFrame(std::move(end));
}

// Whether `headers` are whole messages of writeNumberedMessage, each one's four frames together
// and each writer's messages in order; counts the messages per writer.
void expectWholeMessages(const std::vector<FrameHeader>& headers, std::vector<std::uint64_t>& perWriter) {
  ASSERT_EQ(headers.size() % 4, 0u);
  for (std::size_t i = 0; i < headers.size(); i += 4) {
    const std::uint64_t id = headers[i].messageID;
    ASSERT_EQ(headers[i].type, static_cast<std::uint8_t>(FrameType::StartMessage)) << "frame " << i;
    for (std::size_t k = 1; k < 4; ++k) {
      ASSERT_EQ(headers[i + k].messageID, id) << "frame " << i + k << " comes between the frames of another message";
      ASSERT_EQ(headers[i + k].index, k);
    }
    ASSERT_EQ(headers[i + 3].type, static_cast<std::uint8_t>(FrameType::EndMessage));
    const std::uint64_t writer = id >> 32;
    ASSERT_LT(writer, perWriter.size());
    ASSERT_EQ(id & 0xffffffffu, perWriter[writer]) << "writer " << writer << " out of order";
    ++perWriter[writer];
  }
}

TEST_F(FrameStreamWriteTest, AGroupHandsOnItsThreadsFramesTogetherAfterOtherWritersFrames) {
  bytes_->directLimit = 0;  // every batch waits for the test
  open();
  frames_->writeFrame(tagged(0, "first"));
  ASSERT_EQ(bytes_->asyncWaiting(), 1u);
  std::future<bool> flushed;
  {
    const WriteGroup group(frames_);
    writeNumberedMessage(*frames_, 1001, 0, 0);
    // Another thread's frames join the output at once; this thread's stay in the group.
    std::thread([&] { writeNumberedMessage(*frames_, 1002, 1, 0); }).join();
    // A flush hands the group's frames on first, so that it covers them, and is not ready
    // before the group closes.
    flushed = frames_->flush();
    writeNumberedMessage(*frames_, 1001, 0, 1);
    EXPECT_EQ(bytes_->asyncWaiting(), 1u);
  }
  while (bytes_->completeAsync()) {
  }
  ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(flushed.get());
  std::vector<FrameHeader> headers = headersOf(bytes_->wire());
  ASSERT_EQ(headers.size(), 13u);
  headers.erase(headers.begin());
  EXPECT_EQ(headers[0].streamID, 1002u);
  EXPECT_EQ(headers[4].streamID, 1001u);
  EXPECT_EQ(headers[8].streamID, 1001u);
  std::vector<std::uint64_t> perWriter(2, 0);
  expectWholeMessages(headers, perWriter);
  EXPECT_EQ(perWriter, (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(FrameStreamWriteTest, GroupsOfTwoConnectionsOnOneThreadKeepEachOthersFramesApart) {
  open();
  auto otherBytes = std::make_shared<ScriptedStream>(pool_);
  auto other = FrameStream::create(DomainType::Message, otherBytes, context, context);
  {
    const WriteGroup outer(frames_);
    {
      const WriteGroup inner(other);
      frames_->writeFrame(tagged(0, "mine"));  // kept by the outer group, of its connection
      other->writeFrame(tagged(0, "theirs"));
    }
    EXPECT_EQ(otherBytes->writes(), 1);
    EXPECT_NE(otherBytes->wire().find("theirs"), std::string::npos);
    EXPECT_EQ(otherBytes->wire().find("mine"), std::string::npos);
    EXPECT_EQ(bytes_->writes(), 0);
    // Frames beyond what a group keeps join the output, still held back by the open group.
    for (std::uint64_t i = 1; i < 12; ++i) frames_->writeFrame(tagged(i, "more"));
    EXPECT_EQ(bytes_->writes(), 0);
  }
  EXPECT_EQ(bytes_->writes(), 1);
  const std::vector<FrameHeader> headers = headersOf(bytes_->wire());
  ASSERT_EQ(headers.size(), 12u);
  for (std::uint64_t i = 0; i < 12; ++i) EXPECT_EQ(headers[i].index, i);
  EXPECT_EQ(other->terminate().wait_for(seconds(20)), std::future_status::ready);
}

TEST_F(FrameStreamWriteTest, WritersInGroupsNeverInterleaveTheirMessagesAndLoseNothing) {
  // Four writers on one stream ID and on stream IDs of their own, in groups, while the socket
  // takes some writes at once, parts of others, and the rest completes later.
  constexpr std::uint64_t writers = 4;
  constexpr std::uint64_t messages = 2000;
  bytes_->directLimit = 3000;
  open();
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (std::uint64_t w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t n = 0; n < messages; ++n) {
        const WriteGroup group(frames_);
        writeNumberedMessage(*frames_, w % 2 == 0 ? 1001 : static_cast<std::uint32_t>(1002 + w), w, n);
      }
    });
  }
  std::thread completer([&] {
    while (writing.load()) {
      if (!bytes_->completeAsync()) std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  auto flushed = frames_->flush();
  while (flushed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  writing = false;
  completer.join();
  EXPECT_TRUE(flushed.get());
  std::vector<std::uint64_t> perWriter(writers, 0);
  expectWholeMessages(headersOf(bytes_->wire()), perWriter);
  EXPECT_EQ(perWriter, std::vector<std::uint64_t>(writers, messages));
  EXPECT_TRUE(bytes_->errors().empty());
}

TEST_F(FrameStreamWriteTest, TheEndOfTheConnectionRacingWritersInGroupsLeavesWholeMessages) {
  // Even rounds end the connection by terminate (the output drains first), odd ones by a failed
  // write, while three writers write in groups.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const bool failWrite = round % 2 == 1;
    auto bytes = std::make_shared<ScriptedStream>(pool_);
    bytes->directLimit = 5000;
    auto frames = FrameStream::create(DomainType::Message, bytes, context, context);
    std::atomic<bool> writing{true};
    std::atomic<bool> fail{false};
    std::vector<std::thread> threads;
    for (std::uint64_t w = 0; w < 3; ++w) {
      threads.emplace_back([&, w] {
        for (std::uint64_t n = 0; n < 300; ++n) {
          const WriteGroup group(frames);
          writeNumberedMessage(*frames, static_cast<std::uint32_t>(1001 + w), w, n);
        }
      });
    }
    std::thread completer([&] {
      const boost::system::error_code broken(EPIPE, boost::asio::error::get_system_category());
      while (writing.load()) {
        if (!bytes->completeAsync(fail.load() ? broken : boost::system::error_code())) std::this_thread::yield();
      }
      while (bytes->completeAsync()) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    std::shared_future<void> ended;
    if (failWrite) {
      fail = true;
    } else {
      ended = frames->terminate();
    }
    for (auto& thread : threads) thread.join();
    if (failWrite) ended = frames->terminate();
    ASSERT_EQ(ended.wait_for(seconds(20)), std::future_status::ready);
    writing = false;
    completer.join();
    auto flushed = frames->flush();
    ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_FALSE(flushed.get());
    if (!failWrite) {
      // What reached the wire is whole messages, each writer's in order.
      std::vector<std::uint64_t> perWriter(3, 0);
      expectWholeMessages(headersOf(bytes->wire()), perWriter);
    }
  }
}


// One frame given by its parts, for writeFrameParts and for the frame object of the same parts.
struct Parts {
  FrameType type;
  std::uint32_t streamID;
  std::uint64_t messageID;
  std::uint64_t index;
  std::string label;
  std::string tag;
  std::string data;

  std::unique_ptr<Frame> object() const {
    return Frame::fromWire(Frame::WireParts{headerOf(type, streamID, messageID, index), label, tag,
                                            DataBlock::copyOf(data)},
                           false);
  }
  void writeAsParts(FrameStream& frames) const {
    frames.writeFrameParts(headerOf(type, streamID, messageID, index), label, tag, data);
  }
  FrameStream::FrameParts listed() const { return {headerOf(type, streamID, messageID, index), label, tag, data}; }
};

// How a case's frames are written; the wire must be the same for all.
enum class Form {
  Objects,
  PartsInGroup,
  MixedInGroup,
  PartsWithoutGroup,
  PartsThroughAClone,
  PartsInOneCallInGroup,
  PartsInOneCallWithoutGroup
};

bool list(Form form) { return form == Form::PartsInOneCallInGroup || form == Form::PartsInOneCallWithoutGroup; }

TEST_F(FrameStreamWriteTest, FramesWrittenAsPartsMatchTheirFrameObjectsByteForByte) {
  const std::string routing = R"({"dstExchange":"a","dstQueue":"q","id":"0x1 0x2","requestReply":false,)"
                              R"("srcExchange":"b","srcQueue":"r"})";
  const Parts start{FrameType::StartMessage, 1001, 7, 0, "Payload", "", ""};
  const Parts route{FrameType::Routing, 1001, 7, 1, "", "", routing};
  const Parts root{FrameType::Root, 1001, 7, 2, "", "Payload", pattern(100)};
  const Parts end{FrameType::EndMessage, 1001, 7, 3, "", "", ""};
  const Parts namedEnd{FrameType::EndMessage, 1001, 7, 3, "Payload", "", ""};
  struct Case {
    const char* name;
    std::vector<Parts> frames;
  };
  std::vector<Parts> many;  // beyond the frames a group keeps, and beyond its bytes kept inline
  for (std::uint64_t i = 0; i < 11; ++i) {
    many.push_back(Parts{FrameType::Root, static_cast<std::uint32_t>(2 + i), i, i, std::string(i * 20, 'l'),
                         std::string(i, 't'), pattern(i * 30)});
  }
  const std::vector<Case> cases{
      {"envelope", {start, route, root, end}},
      {"end with name", {start, root, namedEnd}},
      {"unknown type, every part", {Parts{static_cast<FrameType>(40), 3, 1ull << 40, 9, "label", "tag", "data"}}},
      {"large data", {start, Parts{FrameType::Root, 5, 2, 1, "", "t", pattern(40 * 1024)}, end}},
      {"many frames", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (const Form form : {Form::Objects, Form::PartsInGroup, Form::MixedInGroup, Form::PartsWithoutGroup,
                            Form::PartsThroughAClone, Form::PartsInOneCallInGroup, Form::PartsInOneCallWithoutGroup}) {
      SCOPED_TRACE(static_cast<int>(form));
      auto bytes = std::make_shared<ScriptedStream>(pool_);
      // Through a clone the frames carry the clone's domain, whichever frame stream opened the
      // group; the primary has another one.
      const bool throughClone = form == Form::PartsThroughAClone;
      auto primary = FrameStream::create(throughClone ? static_cast<DomainType>(5) : DomainType::Message, bytes,
                                         context, context);
      auto writer = throughClone ? FrameStream::clone(DomainType::Message, primary) : primary;
      {
        std::optional<WriteGroup> group;
        if (form != Form::PartsWithoutGroup && form != Form::PartsInOneCallWithoutGroup) group.emplace(primary);
        if (list(form)) {
          std::vector<FrameStream::FrameParts> parts;
          for (const Parts& frame : c.frames) parts.push_back(frame.listed());
          writer->writeFramesParts(parts);
        }
        for (std::size_t i = 0; i < c.frames.size() && !list(form); ++i) {
          if (form == Form::Objects || (form == Form::MixedInGroup && i % 2 == 1)) {
            writer->writeFrame(c.frames[i].object());
          } else {
            c.frames[i].writeAsParts(*writer);
          }
        }
      }
      auto flushed = writer->flush();
      while (bytes->completeAsync()) {
      }
      ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
      EXPECT_TRUE(flushed.get());
      if (form == Form::Objects) {
        expected = bytes->wire();
        EXPECT_EQ(headersOf(expected).size(), c.frames.size());
      } else {
        EXPECT_EQ(bytes->wire(), expected);
      }
      EXPECT_TRUE(bytes->errors().empty());
      EXPECT_EQ(primary->terminate().wait_for(seconds(20)), std::future_status::ready);
    }
  }
}

TEST_F(FrameStreamWriteTest, FramePartsBeyondTheWriteContextsLimitsAreRefusedInAndOutsideAGroup) {
  FrameContext small = context;
  small.maxDataSize = 16;
  small.maxTagSize = 4;
  open(small);
  const FrameHeader header = headerOf(FrameType::Root, 9, 1, 1);
  const std::string big(0x10000, 'l');
  for (const bool inGroup : {false, true}) {
    SCOPED_TRACE(inGroup);
    std::optional<WriteGroup> group;
    if (inGroup) group.emplace(frames_);
    for (const auto& [label, tag, data] : {std::tuple<std::string_view, std::string_view, std::string_view>{
                                               "", "", std::string_view(big).substr(0, 17)},
                                           {"", "tags!", ""},
                                           {big, "", ""}}) {
      EXPECT_THROW(frames_->writeFrameParts(header, label, tag, data), std::invalid_argument);
    }
    // Several in one call: in a group none is kept when one is beyond the limits; without, those
    // before it go, as one call each would.
    const std::vector<FrameStream::FrameParts> list{{header, "", "", "fits"}, {header, "", "tags!", ""}};
    EXPECT_THROW(frames_->writeFramesParts(list), std::invalid_argument);
    // At the limits the frame goes.
    frames_->writeFrameParts(header, std::string_view(big).substr(0, 0xffff), "tags",
                             std::string_view(big).substr(0, 16));
  }
  auto flushed = frames_->flush();
  while (bytes_->completeAsync()) {
  }
  ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(headersOf(bytes_->wire()).size(), 3u);
  EXPECT_EQ(bytes_->wire().find("fits"), bytes_->wire().rfind("fits"));
  EXPECT_NE(bytes_->wire().find("fits"), std::string::npos);
  EXPECT_TRUE(bytes_->errors().empty());
}

TEST_F(FrameStreamWriteTest, FramePartsThatWouldPassThePendingOutputLimitEndTheConnection) {
  // The first frame waits for the partner; the group's frames would pass the limit with the
  // third frame (142 + 33 + 33 bytes), as frame objects would: the connection ends, nothing
  // more is written.
  FrameContext small = context;
  small.maxPendingOutput = 200;
  bytes_->directLimit = 0;
  open(small);
  frames_->writeFrameParts(headerOf(FrameType::Root, 9, 1, 1), "", "", std::string(110, 'a'));
  ASSERT_EQ(bytes_->asyncWaiting(), 1u);
  {
    const WriteGroup group(frames_);
    for (std::uint64_t i = 0; i < 3; ++i) frames_->writeFrameParts(headerOf(FrameType::Root, 9, 2, i), "", "", "b");
  }
  const auto errors = bytes_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].errorID(), "FrameStream::OutputOverflow");
  EXPECT_FALSE(bytes_->isOpen());
  ASSERT_TRUE(bytes_->completeAsync(boost::asio::error::operation_aborted));
  // Written after the end: dropped.
  {
    const WriteGroup group(frames_);
    frames_->writeFrameParts(headerOf(FrameType::Root, 9, 3, 0), "", "", "c");
  }
  EXPECT_TRUE(bytes_->wire().empty());
}

}  // namespace
