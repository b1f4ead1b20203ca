#pragma once
// Support for frame stream tests: a collector that reads every frame of a frame stream (by
// chained single reads, as the message layer does, or continuously), and the wire bytes of
// hand-made frames for a scripted peer, and a fixture of two connected frame streams.

#include "TestMedia.hpp"
#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/carrier/stream/FrameStream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace carrier_test {

using foundation::vorant::carrier::framing::Frame;
using foundation::vorant::carrier::framing::FrameHeader;
using foundation::vorant::carrier::stream::FrameStream;

// Two frame streams of one domain over a connected pair of byte streams on a pool of its own;
// both are terminated (bounded) and the pool stopped after each test.
class FrameStreamPairTest : public ::testing::TestWithParam<Medium> {
 protected:
  explicit FrameStreamPairTest(std::size_t poolThreads)
      : pool_(foundation::vorant::threadpool::IOServiceThreadpool::create(poolThreads)) {}

  void SetUp() override {
    const foundation::vorant::carrier::framing::FrameContext context{1, FrameHeader::defaultFixedHeaderSize(),
                                                                      true, true};
    auto [a, b] = makeStreamPair(GetParam(), pool_);
    streamA_ = a;
    streamB_ = b;
    a_ = FrameStream::create(foundation::vorant::common::DomainType::Message, a, context, context);
    b_ = FrameStream::create(foundation::vorant::common::DomainType::Message, b, context, context);
  }

  void TearDown() override {
    for (auto& stream : {a_, b_}) {
      if (stream) {
        EXPECT_EQ(stream->terminate().wait_for(std::chrono::seconds(20)), std::future_status::ready);
      }
    }
    a_.reset();
    b_.reset();
    pool_->stop();
  }

  std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool> pool_;
  std::shared_ptr<foundation::vorant::carrier::stream::StreamAPI> streamA_, streamB_;
  std::shared_ptr<FrameStream> a_, b_;
};

class FrameCollector : public std::enable_shared_from_this<FrameCollector> {
 public:
  enum class Mode { Single, Continuous };

  static std::shared_ptr<FrameCollector> start(const std::shared_ptr<FrameStream>& stream, Mode mode) {
    auto collector = std::make_shared<FrameCollector>();
    collector->caller_ = std::this_thread::get_id();
    if (mode == Mode::Single) {
      collector->armSingle(stream);
    } else {
      stream->readAllFrames([collector](std::unique_ptr<Frame>&& frame, bool error) {
        collector->take(std::move(frame), error);
      });
    }
    return collector;
  }

  bool waitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count || ended_; }) &&
           frames_.size() >= count;
  }

  bool waitEnded(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  std::vector<std::unique_ptr<Frame>> frames() {
    std::lock_guard lock(mutex_);
    return std::move(frames_);
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  /// Handler calls that overlapped another or ran in the thread that started the collector.
  int faults() const { return faults_.load(); }
  int endCalls() const { return endCalls_.load(); }

 private:
  void armSingle(const std::shared_ptr<FrameStream>& stream) {
    stream->readFrame([self = shared_from_this(), stream](std::unique_ptr<Frame>&& frame, bool error) {
      const bool more = !error;
      self->take(std::move(frame), error);
      if (more) self->armSingle(stream);
    });
  }

  void take(std::unique_ptr<Frame>&& frame, bool error) {
    if (busy_.exchange(true) || std::this_thread::get_id() == caller_) ++faults_;
    {
      std::lock_guard lock(mutex_);
      if (error) {
        ended_ = true;
        ++endCalls_;
      } else if (frame) {
        frames_.push_back(std::move(frame));
      } else {
        ++faults_;
      }
    }
    busy_ = false;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Frame>> frames_;
  bool ended_ = false;
  std::thread::id caller_;
  std::atomic<bool> busy_{false};
  std::atomic<int> faults_{0};
  std::atomic<int> endCalls_{0};
};

/// The wire bytes of one frame; the header's lengths are taken from the parts.
inline std::string wireFrame(FrameHeader header, std::string_view label, std::string_view tag,
                             std::string_view data) {
  header.labelLength = static_cast<std::uint16_t>(label.size());
  header.tagLength = static_cast<std::uint32_t>(tag.size());
  header.dataLength = static_cast<std::uint32_t>(data.size());
  std::string bytes(FrameHeader::defaultFixedHeaderSize(), '\0');
  header.encode(bytes.data());
  bytes.append(label).append(tag).append(data);
  return bytes;
}

/// The wire bytes of a bare header, lengths as given.
inline std::string wireHeader(const FrameHeader& header) {
  std::string bytes(FrameHeader::defaultFixedHeaderSize(), '\0');
  header.encode(bytes.data());
  return bytes;
}

inline FrameHeader headerOf(std::uint8_t type, std::uint8_t domain, std::uint32_t streamID,
                            std::uint64_t messageID, std::uint64_t index) {
  FrameHeader header;
  header.type = type;
  header.domain = domain;
  header.streamID = streamID;
  header.messageID = messageID;
  header.index = index;
  return header;
}

}  // namespace carrier_test
