#pragma once
// MessageStream: the abstract stream of whole messages over one connection, and the owner of the
// identities the message layer hands out on it:
//   - stream IDs: `allocStreamID` counts up from 1001 (IDs up to `maxReservedStreamID` are
//     reserved; `errorStreamID` carries session control traffic);
//   - per-thread stream IDs: `threadStreamID` gives each calling thread one stream ID of its own,
//     taken from the same counter on the thread's first call and kept for the stream's life;
//   - message IDs: `allocMessageID` counts up from 2; `messageID` is the most recent one.
// Reading and writing are pure virtual; AsyncMessageStream implements them. The free functions
// `sendMessageStart` and `sendMessageEnd` (MessageStartEnd.hpp) open and close a message on it.
//
// Ownership: the stream owns its identity block (the stream ID counter and the per-thread map).
// Only derived streams construct one.
//
// Thread safety: the identity operations may be called from any thread at the same time; the
// counters are atomic and the per-thread map is guarded by a lock of its own, taken only when the
// calling thread's thread-local copy (the ID it last took, and from which stream) is of another
// stream; allocation runs under it. The message a thread writes (`beginMessageWrite`) is kept in
// a thread-local record of its own. The virtual operations document
// their own rules in AsyncMessageStream.

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/Frame.hpp"
#include "platform/carrier/stream/FrameStream.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

namespace foundation::msg_svc::transport::layers::message {

class MessageStream {
 public:
  using FrameStream = foundation::vorant::carrier::stream::FrameStream;
  using FramePtr = Message::FramePtr;
  using FrameType = foundation::vorant::carrier::framing::FrameType;
  using MessagePtr = std::unique_ptr<Message>;
  using TransportException = foundation::vorant::common::TransportException;
  /// A reader: called once, with (complete message, false), or with (empty, true) when the
  /// stream was cancelled or ended first.
  using ReadHandler = std::function<void(MessagePtr&& message, bool error)>;
  /// Told that the continuous reader has been given every message of one go (see
  /// readAllMessagesBatched).
  using BatchEndHandler = std::function<void()>;

  /// Reserved for the handshake; nothing in this library writes on it.
  static constexpr std::uint32_t handshakeStreamID = 1;
  /// The stream of session control messages and error reports.
  static constexpr std::uint32_t errorStreamID = 2;
  /// The highest reserved stream ID; allocation starts above it.
  static constexpr std::uint32_t maxReservedStreamID = 1000;

  virtual ~MessageStream();
  MessageStream(const MessageStream&) = delete;
  MessageStream& operator=(const MessageStream&) = delete;

  virtual void reportError(const TransportException& exception) = 0;
  virtual void writeFrame(FramePtr&& frame) = 0;
  /// Writes the frame of these parts (`Frame::fromWire`'s kind of `type`, the calling thread's
  /// message ID) as `writeFrame` would write that frame object; the parts are copied before the
  /// call returns. This one builds the frame object and calls `writeFrame`; a stream may write
  /// the parts without one.
  virtual void writeFrameParts(FrameType type, std::uint32_t streamID, std::uint64_t index,
                               std::string_view label, std::string_view tag, std::string_view data);
  virtual void writeMessage(MessagePtr&& message) = 0;
  virtual std::future<MessagePtr> readMessage() = 0;
  virtual void readMessageAsync(ReadHandler&& handler) = 0;
  virtual void readAllMessages(ReadHandler&& handler) = 0;
  /// readAllMessages, and `batchEnded` (may be empty) is called, on the reader's thread, after
  /// each run of messages the continuous reader was given in one go (the messages completed by
  /// the frames of one read), before any other reader of the stream is given a message and
  /// before reading waits for more: a reader that gathers what it is given may pass it on at the
  /// end of the run without waiting for a later read. Not called after the end (empty, true),
  /// except once for a run that was open when another thread's `terminate` ended the readers:
  /// what the reader gathered is still passed on.
  /// This one makes every message a run of its own; a stream may gather more.
  virtual void readAllMessagesBatched(ReadHandler&& handler, BatchEndHandler&& batchEnded);
  virtual std::future<bool> flush() = 0;
  virtual std::shared_future<void> terminate() = 0;
  virtual std::uint64_t errorCount() const = 0;
  virtual const std::shared_ptr<FrameStream>& frameStream() const = 0;

  /// A new stream ID: 1001 first, then one after the other. Throws std::overflow_error
  /// "Stream IDs exhausted" once every 32-bit ID above the reserved range has been handed out.
  std::uint32_t allocStreamID();

  /// A new message ID: 2 first, then one after the other.
  std::uint64_t allocMessageID();

  /// The most recently allocated message ID (1 before any allocation).
  std::uint64_t messageID() const;

  /// The calling thread's own stream ID: allocated like `allocStreamID` on the thread's first
  /// call, the same on every later call.
  std::uint32_t threadStreamID();

  /// The message ID that frames written by the calling thread carry: the ID given to
  /// `beginMessageWrite` by this thread on this stream and not yet ended, else `messageID()`.
  /// So the frames of a message written between sendMessageStart and sendMessageEnd carry its
  /// ID whatever other threads write meanwhile.
  std::uint64_t writingMessageID() const;
  /// Marks `messageID` as the message the calling thread writes on this stream (one per thread:
  /// a later mark, on any stream, replaces it) and clears that mark again.
  void beginMessageWrite(std::uint64_t messageID);
  void endMessageWrite();

 protected:
  MessageStream();
  /// The header of a frame written by its parts: type, stream ID, index and the calling thread's
  /// message ID (`writingMessageID`).
  foundation::vorant::carrier::framing::FrameHeader partsHeader(FrameType type, std::uint32_t streamID,
                                                                std::uint64_t index) const;

 private:
  struct Identities;
  std::unique_ptr<Identities> identities_;
  // The identities' serial, which names this stream in the thread-local records of its writers.
  const std::uint64_t serial_;
  std::atomic<std::uint64_t> messageID_{1};
};

}  // namespace foundation::msg_svc::transport::layers::message
