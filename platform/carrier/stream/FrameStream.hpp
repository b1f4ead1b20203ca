#pragma once
// FrameStream: the frames of one domain over a byte stream (StreamAPI). The first frame stream of
// a byte stream (`create`) sets up the connection's one demultiplexer; `clone` adds a frame stream
// for another domain over the same byte stream. Incoming frames are dispatched by their domain; a
// frame of a domain that no frame stream registered is dropped and counted
// (`droppedFrameCount`). No byte is read until some frame stream of the connection asks for a
// frame; frames that arrive for a domain before it asks wait in that stream's inbox.
//
// Writing: frames are encoded into the connection's output buffer in call order (the frames of a
// write group: when the group closes, see WriteGroup); while one write is on the socket, further
// frames gather and leave together in the next write. A frame's header, label and tag are copied
// into the output buffer, small data too; large data leaves from the frame's own buffer without a
// copy. Each frame stays whole on the wire. A frame written by its parts (`writeFrameParts`)
// inside a write group is encoded into the group's own bytes at once, with no frame object, and
// joins the output with the group's other frames in call order. A WriteGroup holds the frames
// of a connection back while it is open, so that frames written together (the frames of one
// message) leave in one write; the frames its own thread writes meanwhile are kept in the group
// and join the output together, under one lock, so that they never interleave with other
// writers' frames. When the output is idle, the thread that starts a write (in `writeFrame`, or
// in the destructor of the last open WriteGroup) writes what the socket takes at once itself,
// without blocking; the rest leaves asynchronously from the pool's threads.
//
// Reading: the demultiplexer reads up to 256 KiB at a time and decodes as many frames as a read
// holds; a frame's data is copied once from the read buffer into the frame's own buffer, and
// large data is read straight into the frame's buffer. The frames of one read reach their frame
// stream together; the connection reads on while a handler works, as long as less than
// `readAheadLimit` bytes wait in the inbox. Every length from the wire is checked against the
// read context before anything is allocated.
//
// Failures: a read error, the end of the stream in the middle of a frame and bad input (unknown
// frame type, domain 0, a length beyond the read context's limits, a malformed header) end the
// connection: the failure is reported once as a TransportException through `reportError` (error
// count, then the byte stream's error handler), the byte stream is closed, and every frame stream
// of the connection ends reading (its pending handler is called with (empty, true)). The end of
// the stream between two frames ends reading the same way without a report. A failed write is
// reported once and ends the connection the same way.
//
// Ending: `terminate()` on the stream made by `create` ends the connection: frames already written
// leave first (for at most `drainLimit`), then the byte stream is closed and every frame stream of
// the connection ends reading. `terminate()` on a clone only ends that domain: its reader is
// failed and later frames of its domain are dropped. Destroying the last frame stream of a
// connection closes the byte stream. After the end, writes are dropped and `flush()` yields false.
//
// Handlers: a FrameHandler is (frame, error): (a frame, false) for a received frame, (empty, true)
// once reading has ended. Handlers run on the pool's threads, never inline in the call that gave
// them; the handlers of one frame stream run one at a time, in the order the frames arrived, by
// one delivery job that takes the waiting frames in one go (a single read, or the terminate of a
// clone, that comes meanwhile still takes effect before the next frame); `readAllFramesBatched`
// tells the continuous handler where each such go ends. A handler may call back
// into its frame stream. Frames that find no delivery job running are delivered on the pool
// thread that read them, with no hand-off (for the first frame stream served by a read; the
// delivery jobs of other frame streams served by the same read are posted); the connection's
// next read is started first, so it goes on on another pool thread while the handlers work. A
// handler that waits long holds that one pool thread (and, as always, its own frame stream's
// later frames). The delivery job is posted to the pool when readFrame or readAllFrames finds
// frames waiting, and for the end of the connection.
//
// Thread safety: every member may be called from any thread. No lock is held while a handler runs.

#include "platform/carrier/common/DomainType.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/Frame.hpp"
#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace foundation::vorant::carrier::stream {

namespace detail {
class FrameDemultiplexer;
}

class FrameStream : public std::enable_shared_from_this<FrameStream> {
 public:
  using FramePtr = std::unique_ptr<framing::Frame>;
  using FrameHandler = std::function<void(std::unique_ptr<framing::Frame>&& frame, bool error)>;
  /// Told that the continuous handler has been given every frame of one go (see
  /// readAllFramesBatched).
  using BatchEndHandler = std::function<void()>;

  /// While it lives, frames written on the connection of `stream` (through any of its frame
  /// streams, from any thread) gather instead of starting a socket write; once the last open
  /// group of the connection is destroyed, they leave together. A write already on the socket
  /// still takes what gathered behind it when it completes, and a group lets its frames go once
  /// they pass FrameDemultiplexer::groupHoldLimit bytes. Nothing for an empty `stream` or one
  /// without connection.
  ///
  /// The frames that the group's own thread writes on the connection while the group is open
  /// (through any frame stream of it) stay in the group and join the connection's output
  /// together when it closes, in their call order, under one lock: no other writer's frame comes
  /// between them, and writing them costs no lock each. They join earlier, still together, when
  /// they reach 8 frames or the hold limit's bytes, and when the thread calls `flush()` on the
  /// connection (so that the flush covers them). Frames of other threads join the output when
  /// they are written, as without a group; a connection that ends first drops the group's frames
  /// when it closes. A group made on a thread that has a group of the same connection open
  /// already is part of that one. A `flush()` made inside a group is not ready before the group
  /// closes; `terminate()` waits (at most drainLimit) for open groups to close.
  /// Thread safety: one group belongs to the thread that made it and is destroyed there; groups
  /// on several threads overlap freely.
  class WriteGroup {
   public:
    explicit WriteGroup(const std::shared_ptr<FrameStream>& stream);
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

   private:
    friend class FrameStream;
    static constexpr std::size_t keptFrames = 8;

    // Bytes of encoded frames a group keeps without a heap block: those of an envelope's start,
    // routing and end frames.
    static constexpr std::size_t keptBytes = 1024;

    // The open group of the calling thread on `demux`, if any.
    static WriteGroup* privateOpenOn(const detail::FrameDemultiplexer* demux);
    void privateKeep(FramePtr&& frame);
    // Encodes the frame of these parts into encoded_, with `domain` and the parts' lengths in its
    // header (the parts checked against the write context's limits).
    void privateKeepEncoded(common::DomainType domain, const framing::FrameHeader& header, std::string_view label,
                            std::string_view tag, std::string_view data);
    void privateKept(std::size_t frameBytes);
    // Moves the encoded bytes to a heap block with room for `bytes` more; where they go.
    char* privateGrowEncoded(std::size_t bytes);
    // Hands the kept frames to the connection's output; `close` ends the group with them.
    void privateRelease(bool close);

    // Empty when the group is nothing of its own (no connection, or part of an outer group).
    std::shared_ptr<detail::FrameDemultiplexer> demux_;
    WriteGroup* outer_ = nullptr;  // the group opened on this thread before this one
    // The kept frames in call order; an empty slot stands for the encoded frame that ends at the
    // same slot of encodedEnds_ in encoded_ (which has a slot for every kept frame). frames_ is
    // shorter when the last frames kept are encoded ones (no slot made for them yet), and empty
    // while the group keeps no frame object.
    boost::container::small_vector<FramePtr, keptFrames> frames_;
    boost::container::small_vector<std::size_t, keptFrames> encodedEnds_;
    // The encoded frames' bytes: in inline_ (not zeroed) until they outgrow it, then in heap_.
    char* encoded_ = inline_;
    std::size_t encodedSize_ = 0;
    std::size_t encodedCapacity_ = keptBytes;
    std::unique_ptr<char[]> heap_;
    char inline_[keptBytes];
    std::size_t bytes_ = 0;  // frame lengths of the kept frames
    std::size_t holdLimit_ = 0;  // the connection's groupHoldLimitBytes
  };

  /// How long `terminate` lets written frames leave before it closes the byte stream anyway.
  static constexpr std::chrono::seconds drainLimit{10};
  /// Bytes of received frames (frame lengths) a frame stream lets wait for its handler: while
  /// its inbox holds less, the connection reads on while the handler works; beyond, reading
  /// pauses until the handler has taken them (the partner then sees the socket fill up).
  static constexpr std::size_t readAheadLimit = 256 * 1024;
  /// Queue slots a frame stream keeps once its frames are delivered.
  static constexpr std::size_t keptQueueCapacity = 512;

  /// The first frame stream over `stream`, for `domain`. Throws std::invalid_argument for an
  /// empty stream, domain None or a context this build cannot use. Starts no read.
  static std::shared_ptr<FrameStream> create(common::DomainType domain,
                                             const std::shared_ptr<StreamAPI>& stream,
                                             const framing::FrameContext& readContext,
                                             const framing::FrameContext& writeContext);

  /// A further frame stream for `domain` over the byte stream of `other`, with its contexts.
  /// Throws std::invalid_argument for an empty `other` or domain None, and std::logic_error
  /// "Domain already registered" when a live frame stream of the connection has that domain.
  static std::shared_ptr<FrameStream> clone(common::DomainType domain,
                                            const std::shared_ptr<FrameStream>& other);

  virtual ~FrameStream();
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  /// Counts the error and passes it to the byte stream's error handler (on a pool thread).
  virtual void reportError(const common::TransportException& exception);

  /// Writes the frame with this stream's domain; ownership passes. Throws std::invalid_argument
  /// "Null frame" for an empty pointer and "Frame exceeds the write context's limits" for a frame
  /// whose data or tag is beyond the write context's limits (or whose label is beyond 65535 bytes).
  /// After the connection ended the frame is dropped.
  virtual void writeFrame(std::unique_ptr<framing::Frame>&& frame);

  /// Writes the frame of these parts as `writeFrame` writes the frame object with them: `header`
  /// gives type, stream ID, message ID and index (its domain and lengths are not used), the
  /// bytes on the wire are the same. While the calling thread has a write group open on this
  /// connection, the frame is encoded straight into the group's bytes, without a frame object;
  /// otherwise the frame object is built (as `Frame::fromWire` builds the kind of its type) and
  /// goes through `writeFrame`. The parts are copied before the call returns. Throws as
  /// writeFrame for a frame beyond the write context's limits.
  void writeFrameParts(const framing::FrameHeader& header, std::string_view label, std::string_view tag,
                       std::string_view data);

  /// The parts of one frame for writeFramesParts.
  struct FrameParts {
    framing::FrameHeader header;
    std::string_view label;
    std::string_view tag;
    std::string_view data;
  };
  /// Writes the frames of these parts one after the other as that many writeFrameParts calls
  /// would, with the same bytes on the wire. Inside the calling thread's write group the group is
  /// found once and every frame is checked against the write context's limits before any is
  /// kept (none is kept then when one is beyond them).
  void writeFramesParts(std::span<const FrameParts> frames);

  /// Reads the next frame of this domain. The handler is called once. Throws
  /// std::invalid_argument "Empty FrameHandler" and std::logic_error "readFrame is already
  /// pending" when a single read waits already.
  virtual void readFrame(FrameHandler&& handler);

  /// Reads every following frame of this domain, handler called once per frame, then once with
  /// (empty, true) when reading ends. While a single read waits, it is served first. Throws
  /// std::invalid_argument "Empty FrameHandler" and std::logic_error "readAllFrames is already
  /// active".
  virtual void readAllFrames(FrameHandler&& handler);
  /// The same, and `batchEnded` (may be empty) is called after each run of frames the handler
  /// was given in one go: on the handler's thread, once the handler has returned from the run's
  /// last frame, before any other handler of this stream runs and before the delivery waits for
  /// further frames. So a handler that gathers what the frames bring may pass it on at the end
  /// of the run without waiting for a later read. It is not called after the end (empty, true).
  virtual void readAllFramesBatched(FrameHandler&& handler, BatchEndHandler&& batchEnded);

  /// Ready with true once every frame written before the call is on the socket (those kept in the
  /// calling thread's open write group join the output first); false when the connection ended
  /// first.
  virtual std::future<bool> flush();

  /// Ends this frame stream (and, for the stream made by `create`, the connection); idempotent.
  /// Ready when ended: the byte stream is closed and the reader has been called.
  virtual std::shared_future<void> terminate();

  /// Errors of the connection: reported ones and detected ones.
  virtual std::uint64_t errorCount() const;

  /// Whether readAllFrames is active.
  virtual bool isReadingContinuously() const;

  common::DomainType domain() const { return domain_; }
  /// The byte stream below; empty for a stream built without connection.
  std::shared_ptr<StreamAPI> streamAPI() const;
  /// Frames of the connection dropped because their domain had no live frame stream.
  std::uint64_t droppedFrameCount() const;
  const framing::FrameContext& readContext() const;
  const framing::FrameContext& writeContext() const;

 protected:
  /// A frame stream without a connection, for test doubles that override the operations:
  /// reads throw std::logic_error "FrameStream has no connection", writes are dropped, flush
  /// yields false, terminate is ready at once.
  explicit FrameStream(common::DomainType domain);

 private:
  friend class detail::FrameDemultiplexer;

  FrameStream(common::DomainType domain, std::shared_ptr<detail::FrameDemultiplexer> demux, bool primary);

  // Called by the demultiplexer from its read path and when the connection ends. Takes the
  // frames of this stream's domain out of `frames` (their slots are left empty), in order.
  // True when the caller is to run the delivery job (privateDeliverLoop) now, on its thread: a
  // handler waits and no delivery job runs (the stream counts it as running from here).
  bool privateDeliver(std::vector<FramePtr>& frames);
  // The same for frames that are all of this stream's domain, `bytes` their frame lengths: they
  // join the inbox in one go (an empty inbox takes the vector's storage as it is).
  bool privateDeliverAll(std::vector<FramePtr>& frames, std::size_t bytes);
  // Under mutex_, after frames joined the inbox: whether the caller is to run the delivery job.
  bool privateClaimDeliveryLocked();
  void privateEnd();
  // Whether the stream reads on: a handler waits and the inbox holds less than readAheadLimit.
  bool privateWantsFrames() const;
  bool privateWantsFramesLocked() const;
  bool privateQueueEmptyLocked() const;
  FramePtr privateTakeFrontLocked();
  void privateClearInbox();
  void privateClearBatch();
  void privateReleaseIdleCapacity();
  // Whether a delivery job is to start: something for a waiting handler, and none runs.
  bool privateDeliveryDueLocked() const;
  // Posts the delivery job when there is something to deliver to a waiting handler.
  void privateScheduleDelivery(std::unique_lock<std::mutex>& lock);
  void privateDeliverLoop();
  void privateCheckHandler(const FrameHandler& handler) const;

  const common::DomainType domain_;
  const std::shared_ptr<detail::FrameDemultiplexer> demux_;
  const bool primary_;

  mutable std::mutex mutex_;  // guards everything below but batch_ and batchHead_
  // Frames waiting for a handler, oldest first: those of the batch (the delivery job's) before
  // those of the inbox.
  std::vector<FramePtr> inbox_;
  std::size_t inboxHead_ = 0;   // first frame of inbox_ not taken yet
  std::size_t inboxBytes_ = 0;  // frame lengths of the inbox's frames
  // Frames the delivery job took out of the inbox in one go. The delivery job alone touches them
  // (there is one at a time); `batchPending_` tells the others whether frames are left in it.
  std::vector<FramePtr> batch_;
  std::size_t batchHead_ = 0;
  bool batchPending_ = false;
  // Set under the lock while the delivery job runs: it is to look at the state again before it
  // hands on its next frame.
  std::atomic<bool> interrupt_{false};
  FrameHandler single_;
  // The continuous handler and the call that ends each of its runs of frames.
  struct ContinuousReader {
    FrameHandler frames;
    BatchEndHandler batchEnded;
  };
  std::shared_ptr<ContinuousReader> continuous_;
  bool delivering_ = false;  // the delivery job is posted or running
  bool ended_ = false;       // no further frame will arrive
  bool terminated_ = false;  // terminate() was called
  std::shared_future<void> terminatedFuture_;
};

}  // namespace foundation::vorant::carrier::stream
