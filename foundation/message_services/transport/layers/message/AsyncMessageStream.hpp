#pragma once
// AsyncMessageStream: the message stream over a carrier frame stream (domain 2) that it creates
// over a connected byte stream.
//
// Reading: frames are pulled one at a time and grouped by stream ID into Messages; a start frame
// opens the pending message of its stream ID (dropping an unfinished one), data frames are
// appended to it, and its end frame completes it. Each complete message goes to one reader:
//   - one-shot readers (`readMessageAsync`, `readMessage`) are served in the order they came:
//     the current reader first, then the queued ones;
//   - the continuous reader (`readAllMessages`) takes every message that no one-shot reader
//     waits for.
// Readers are served in the order in which their messages completed. No frame is read until a
// reader arrives, and at most one single-frame read of this stream is pending at a time.
//
//   idle --reader--> reading --message, no reader left--> idle
//     \                 |
//      \            terminate / read error / partner beyond limits
//       \               v
//        `-------> cancelled: new readers fail at once; writes still pass
//
// Partner input: the frames come from the partner. A frame out of sequence drops its message (the
// failure is reported through `reportError`) and reading goes on. A partner that keeps more than
// `maxPendingMessages` messages open at once, sends more than `maxFramesPerMessage` frames into
// one message, or lets the data of its open messages grow beyond `maxPendingBytes` in all, is
// reported the same way and its connection is ended (the frame stream is terminated and every
// reader fails).
//
// Writing: `writeFrame`, `writeFrameParts` and `writeMessage` pass frames straight to the frame
// stream (parts inside the writing thread's write group without a frame object), which keeps
// each frame whole and in call order. Frames written by different threads at the same time may
// interleave on the wire; the reader tells messages apart by stream ID.
//
// Ownership: created only by `create` and held by std::shared_ptr. The stream owns its frame
// stream, its pending messages and its readers; every pending frame read holds the stream alive.
// A reader handler is owned by the stream until it is called; the stream drops the handlers of a
// cancellation, so a reader that holds the stream does not keep it alive after the end.
//
// Thread safety: every member may be called from any thread. Frame handlers run on the carrier
// pool's threads, one at a time; receivers of complete messages run there too, after the next
// frame read is armed, so receivers of successive messages can run at the same time on different
// pool threads. A reader failed because the stream is already cancelled runs in the calling
// thread; the readers failed by the deferred work of `terminate` run in the thread that waits on
// its future. No lock is held while a reader runs, so a reader may call back into the stream.
// A message for the continuous reader while no one-shot reader waits is handed over without the
// lock: the frame handlers keep a share of the continuous reader of their own, which they drop
// once the readers are failed. The end of a run of messages (`readAllMessagesBatched`) is told
// by the frame handlers too, on their thread, one at a time with the messages.

#include "foundation/message_services/transport/layers/message/Message.hpp"
#include "foundation/message_services/transport/layers/message/MessageStream.hpp"
#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"
#include "platform/log/Logger.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace foundation::msg_svc::transport::layers::message {

class AsyncMessageStream final : public MessageStream,
                                 public std::enable_shared_from_this<AsyncMessageStream> {
 public:
  using StreamAPI = foundation::vorant::carrier::stream::StreamAPI;
  using FrameContext = foundation::vorant::carrier::framing::FrameContext;

  /// Most messages the partner may keep open (started, not ended) at once on one connection.
  static constexpr std::size_t maxPendingMessages = 4096;
  /// Most frames one received message may hold, its start and end frames included.
  static constexpr std::size_t maxFramesPerMessage = 65536;

  /// Error ID of the report of a partner that keeps too many messages open.
  static constexpr const char* tooManyPendingMessagesErrorID =
      "AsyncMessageStream::TooManyPendingMessages";
  /// Most bytes (frame lengths) that the open messages of one connection may hold in all: four
  /// frames at the carrier's default data limit.
  static constexpr std::size_t maxPendingBytes = 4 * FrameContext::defaultMaxDataSize;

  /// Error ID of the report of a partner that sends too many frames into one message.
  static constexpr const char* tooManyFramesErrorID = "AsyncMessageStream::TooManyFrames";
  /// Error ID of the report of a partner whose open messages hold too many bytes.
  static constexpr const char* tooManyPendingBytesErrorID = "AsyncMessageStream::TooManyPendingBytes";

  /// Builds the stream and its frame stream (domain 2) over `stream` with the given contexts.
  /// Starts no read. Passes on what FrameStream::create throws (std::invalid_argument for an
  /// empty byte stream or an unusable context).
  static std::shared_ptr<AsyncMessageStream> create(const std::shared_ptr<StreamAPI>& stream,
                                                    const FrameContext& readContext,
                                                    const FrameContext& writeContext);

  /// Destroys the pending messages and the readers without calling any reader.
  ~AsyncMessageStream() override;

  /// Passes the failure to the frame stream's error report (error count, then the byte stream's
  /// error handler on a pool thread).
  void reportError(const TransportException& exception) override;

  /// Stamps the frame with the calling thread's message ID (`writingMessageID()`: the message it
  /// opened with sendMessageStart, else `messageID()`) and writes it; ownership
  /// passes. Throws what FrameStream::writeFrame throws (std::invalid_argument "Null frame", or
  /// a frame beyond the write context's limits).
  void writeFrame(FramePtr&& frame) override;
  /// The same for the frame of these parts, written by FrameStream::writeFrameParts.
  void writeFrameParts(FrameType type, std::uint32_t streamID, std::uint64_t index, std::string_view label,
                       std::string_view tag, std::string_view data) override;

  /// Writes every frame of a closed message, in index order, with the message IDs they carry,
  /// and destroys the message. Throws std::invalid_argument "Message must be closed." for an
  /// empty pointer or an open message, and "Message has moved-out frames" for a message whose
  /// frames were already moved out; nothing is written then.
  void writeMessage(MessagePtr&& message) override;

  /// The next complete message; an empty pointer when the stream is cancelled or ends first.
  /// The future is ready at once on a cancelled stream.
  std::future<MessagePtr> readMessage() override;

  /// Queues `handler` for the next complete message. It is called once, never inline except on
  /// a cancelled stream (then at once, in this thread, with (empty, true)). Throws
  /// std::invalid_argument "Empty ReadAsyncHandler" for an empty handler.
  void readMessageAsync(ReadHandler&& handler) override;

  /// Installs the continuous reader: it receives every message that no one-shot reader waits
  /// for, then (empty, true) once when the stream is cancelled or ends. Throws
  /// std::invalid_argument "Empty ReadAsyncHandler" and std::logic_error
  /// "readAllMessages is already active" (the first reader stays).
  void readAllMessages(ReadHandler&& handler) override;
  /// The same with the end of each run: a run is what the frames of one go of the frame stream
  /// (FrameStream::readAllFramesBatched) complete for the continuous reader; it also ends before
  /// a one-shot reader is given a message, after a message completed by a single frame read, and
  /// before the continuous reader is dropped or told of the end.
  void readAllMessagesBatched(ReadHandler&& handler, BatchEndHandler&& batchEnded) override;

  /// The frame stream's flush: true once everything written before is on the socket.
  std::future<bool> flush() override;

  /// Stops reading: the queued readers fail at once with (empty, true); the current and the
  /// continuous reader keep waiting, since frames already on their way may still complete their
  /// messages. The frame stream is asked to end. The returned future's work runs deferred, in the
  /// first thread that waits on it: it waits for the frame stream's end (rethrowing what that
  /// stored) and then fails every reader left. The future holds the stream alive until then.
  /// Must not be waited on from a pool thread of the stream.
  std::shared_future<void> terminate() override;

  /// The frame stream's error count.
  std::uint64_t errorCount() const override;

  const std::shared_ptr<FrameStream>& frameStream() const override { return frameStream_; }

 private:
  AsyncMessageStream();

  void privateInit(const std::shared_ptr<StreamAPI>& stream, const FrameContext& readContext,
                   const FrameContext& writeContext);
  // Arms one single-frame read on the frame stream.
  void privateReadOneFrame();
  // The handler of one frame, of a single read (continuous false) or of continuous reading.
  void privateHandleFrame(FramePtr&& frame, bool error, bool continuous);
  // Files the frame under its stream ID; yields the message it completes, if any. Sets `ended_`
  // when the partner went beyond the limits.
  MessagePtr privateAppend(FramePtr&& frame);
  void privateDispatchMessageAndContinue(MessagePtr&& message);
  // Ends the run of messages given to the continuous reader (deliveringReader_), if one is open.
  void privateEndRun();
  // Publishes how many one-shot readers wait (oneShotReaders_); under mutex_.
  void privateCountOneShotReadersLocked();
  // Marks the stream cancelled and fails the queued readers; with `all` the current and the
  // continuous reader too.
  void privateCancel(bool all);
  // Reports a partner beyond the limits and ends the connection.
  void privateEndConnection(const TransportException& exception);
  FrameStream::FrameHandler getReadAllHandler();
  // Starts continuous reading on the frame stream (once: see framesContinuous_).
  void privateReadAllFrames();

  std::weak_ptr<AsyncMessageStream> self_;
  std::shared_ptr<FrameStream> frameStream_;
  std::mutex mutex_;  // guards queuedReaders_, currentReader_, continuousReader_, cancelled_
  std::deque<ReadHandler> queuedReaders_;
  ReadHandler currentReader_;
  // The continuous reader and the call that ends each run of messages it was given.
  struct ContinuousReader {
    ReadHandler messages;
    BatchEndHandler batchEnded;
  };
  // Shared with the frame handlers' own copy (deliveringReader_).
  std::shared_ptr<ContinuousReader> continuousReader_;
  bool cancelled_ = false;
  // The one-shot readers waiting (current and queued) and whether every reader was failed, both
  // set under mutex_, so that the frame handlers see without the lock that a message goes to
  // the continuous reader.
  std::atomic<std::size_t> oneShotReaders_{0};
  std::atomic<bool> readersEnded_{false};
  // Whether continuous frame reading was started (set under mutex_, before the frame stream is
  // asked), so that a delivered message need not ask the frame stream under its lock.
  std::atomic<bool> framesContinuous_{false};
  foundation::log::Logger logger_;
  // Touched only by the frame handlers, which run one at a time.
  // Their share of the continuous reader, taken when it first receives a message and dropped
  // once the readers are failed (at the latest with the frame stream's end, which reaches the
  // frame handler), so that it keeps nothing alive after the end.
  std::shared_ptr<ContinuousReader> deliveringReader_;
  // deliveringReader_ was given a message since its run last ended.
  bool runOpen_ = false;
  struct PendingMessage {
    MessagePtr message;
    std::size_t bytes = 0;  // frame lengths appended so far
  };
  // The pending messages by stream ID. A connection mostly has a message or two open at once:
  // the first `inlinePending` live in a small array searched in place (no hash, no node); the
  // others, up to maxPendingMessages, in the map. A stream ID is in one of the two at most.
  struct PendingSlot {
    std::uint32_t streamID = 0;
    PendingMessage pending;  // unused while pending.message is empty
  };
  static constexpr std::size_t inlinePending = 4;
  // The pending message of `streamID`; null when there is none.
  PendingMessage* privateFindPending(std::uint32_t streamID);
  // Files a new pending message (none is filed for `streamID`); where it now lives.
  PendingMessage* privateAddPending(std::uint32_t streamID, PendingMessage&& pending);
  // Drops the pending message of `streamID` (filed), and the cached entry.
  void privateRemovePending(std::uint32_t streamID, PendingMessage* pending);
  void privateClearPending();
  std::array<PendingSlot, inlinePending> pendingSlots_{};
  std::unordered_map<std::uint32_t, PendingMessage> pendingOverflow_;
  std::size_t pendingCount_ = 0;  // pending messages, in both
  // The entry the last frame went to, tried before a lookup; cleared whenever an entry leaves.
  PendingMessage* lastPending_ = nullptr;
  std::uint32_t lastPendingStreamID_ = 0;
  std::size_t pendingBytes_ = 0;  // sum of the pending messages' bytes
  bool ended_ = false;  // the partner went beyond the limits; later frames are dropped
};

}  // namespace foundation::msg_svc::transport::layers::message
