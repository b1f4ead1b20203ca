#include "platform/carrier/stream/FrameStream.hpp"

#include "FrameTestSupport.hpp"
#include "platform/carrier/framing/EndMessage.hpp"
#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <new>
#include <string>

// A write that fails part-way ends the connection: no memory for the output, here. This program
// replaces the global allocation functions so that a test can make large allocations of its own
// thread fail.

// The compiler takes the replaced delete's free() for a mismatch with the standard new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool failLargeAllocations = false;
constexpr std::size_t largeAllocation = 8 * 1024;

}  // namespace

void* operator new(std::size_t size) {
  if (failLargeAllocations && size >= largeAllocation) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace carrier_test;
namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::common::TransportException;
using framing::DataBlock;
using framing::FrameType;
using std::chrono::seconds;

// Large allocations fail on this thread while it lives.
struct FailingAllocations {
  FailingAllocations() { failLargeAllocations = true; }
  ~FailingAllocations() { failLargeAllocations = false; }
};

class FrameStreamWriteFailureTest : public FrameStreamPairTest {
 protected:
  FrameStreamWriteFailureTest() : FrameStreamPairTest(2) {}

  void writeMessage() {
    a_->writeFrame(std::make_unique<framing::StartMessage>(9, "Name", 1, "tag"));
    a_->writeFrame(std::make_unique<framing::TaggedFrame>(FrameType::Root, 9, "t", DataBlock::copyOf("data"), 1));
    a_->writeFrame(std::make_unique<framing::EndMessage>(9, 2, "Name"));
  }

  // The connection has ended on a write failure that reached the error handler, its partner saw
  // no frame of the message, and later writes are dropped.
  void expectEndedByTheFailure(std::future<TransportException>& reported) {
    ASSERT_EQ(reported.wait_for(seconds(20)), std::future_status::ready);
    const TransportException failure = reported.get();
    EXPECT_EQ(failure.errorID(), "FrameStream::WriteFailed");
    EXPECT_EQ(std::string(failure.what()), "Writing frames failed: std::bad_alloc");
    auto collector = FrameCollector::start(b_, FrameCollector::Mode::Continuous);
    ASSERT_TRUE(collector->waitEnded());
    EXPECT_EQ(collector->count(), 0u);
    EXPECT_NO_THROW(writeMessage());
    auto flushed = a_->flush();
    ASSERT_EQ(flushed.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_FALSE(flushed.get());
  }
};

TEST_P(FrameStreamWriteFailureTest, AGroupWhoseFramesFindNoMemoryEndsTheConnectionInsteadOfTheProcess) {
  std::promise<TransportException> failure;
  streamA_->setErrorHandler([&](const TransportException& e) { failure.set_value(e); });
  auto reported = failure.get_future();
  {
    const FailingAllocations failing;
    const FrameStream::WriteGroup group(a_);
    writeMessage();
    // The group's close hands the frames on, and finds no memory for the output.
  }
  expectEndedByTheFailure(reported);
}

TEST_P(FrameStreamWriteFailureTest, AFrameThatFindsNoMemoryThrowsAndEndsTheConnection) {
  std::promise<TransportException> failure;
  streamA_->setErrorHandler([&](const TransportException& e) { failure.set_value(e); });
  auto reported = failure.get_future();
  auto start = std::make_unique<framing::StartMessage>(9, "Name", 1, "tag");
  {
    const FailingAllocations failing;
    EXPECT_THROW(a_->writeFrame(std::move(start)), std::bad_alloc);
  }
  expectEndedByTheFailure(reported);
}

TEST_P(FrameStreamWriteFailureTest, AGroupThatFindsNoMemoryWhenItHandsOnEarlyHandsNothingOnTwice) {
  std::promise<TransportException> failure;
  streamA_->setErrorHandler([&](const TransportException& e) { failure.set_value(e); });
  auto reported = failure.get_future();
  // Two frames by parts that fill the group's grown block exactly, then frame objects up to the
  // eighth frame, which hands the group's frames on before it closes.
  const std::size_t header = FrameHeader::defaultFixedHeaderSize();
  FrameHeader parts;
  parts.type = static_cast<std::uint8_t>(FrameType::Root);
  parts.streamID = 9;
  const std::string first(1000 - header - 1, 'a');
  const std::string second(1048 - header - 1, 'b');
  bool threw = false;
  {
    const FailingAllocations failing;
    try {
      const FrameStream::WriteGroup group(a_);
      parts.index = 1;
      a_->writeFrameParts(parts, "t", {}, first);
      parts.index = 2;
      a_->writeFrameParts(parts, "t", {}, second);
      for (std::uint64_t index = 3; index <= 8; ++index) {
        a_->writeFrame(std::make_unique<framing::TaggedFrame>(FrameType::Root, 9, "t", DataBlock::copyOf("x"), index));
      }
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  expectEndedByTheFailure(reported);
}

INSTANTIATE_TEST_SUITE_P(Media, FrameStreamWriteFailureTest, ::testing::Values(Medium::Local, Medium::Tcp),
                         [](const auto& info) { return mediumName(info.param); });

}  // namespace
