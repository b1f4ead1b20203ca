#pragma once
// FrameDemultiplexer (internal to the frame stream): the one reader and the one writer of a byte
// stream that carries the frames of several domains. Every FrameStream of a connection shares it.
//
// Reading: while some frame stream wants a frame, it reads into a 256 KiB buffer (a ReadBuffer,
// mapped only once a read wants more than its first 4 KiB, and whose pages go back to the system
// when the connection falls idle) and decodes every
// whole frame the buffer holds, straight from the buffer into the frame (Frame::fromWire); the
// frames of one read are handed to the frame streams of their domains together, one lock per
// frame stream (a frame of an unregistered domain is dropped and counted); frames of one domain
// alone, the usual read, join their frame stream's inbox in one go. A large frame's data is read
// straight into the frame's own buffer. Reads stop when
// no frame stream wants frames and resume when one asks (`wantFrames`).
//
// The read path runs on the pool thread that completed a read (the byte stream's direct reads,
// outside its strand): after a read it reads on at once (`readSomeNow`) while the socket holds
// bytes, at most maxDirectReads times in a row, then waits for the socket (`readSomeLater`). When
// a read brought frames for a frame stream whose delivery job is not running, it starts the next
// read as `readSomeLater` (so reading goes on on another thread) and runs that delivery job
// itself; when one read brought frames for several such frame streams, the jobs of all but the
// first are posted, so that the domains' handlers still run side by side. `wantFrames` never
// reads at once: its caller may be readFrame.
//
//   buffer mode --(header + label + tag in, data large and incomplete)--> direct mode
//   direct mode --(data complete: frame handed on)--------------------> buffer mode
//   either     --(error, bad input, end of stream)--------------------> ended
//
// Writing: frames are encoded into batches. One batch is on the socket at a time; frames written
// meanwhile gather in the next batch (with gatherWrites; otherwise one batch per frame), and in
// the batch after it once that holds 256 KiB (the frames of one writeFrames call stay together). Large
// data is not copied: the batch keeps the frame's buffer and writes it in place. Written batches
// are kept for reuse (as many as a burst let wait, up to 4 MiB); once the output has stayed
// idle for idleTrimDelay, it keeps at most two batches of at most 16 KiB each (the trim's
// timer does not keep the demultiplexer alive). The bytes of
// all batches, the one on the socket included, are bounded by the write context's
// maxPendingOutput: a frame that would pass it (while anything waits) is dropped and the
// connection ends with the failure "FrameStream::OutputOverflow", because a partner that lets
// the output grow that far does not read.
//
// Write groups (`beginGroup`/`endGroup`, FrameStream::WriteGroup): while any group is open, a
// frame written to an idle output waits (up to groupHoldLimit bytes); when the last open group
// closes, what gathered leaves together. A group's own frames come in one `writeFrames` call,
// which closes the group in the same visit to writeMutex_; those the group encoded itself come
// as bytes beside its frame objects and are copied into the batch as they stand. `terminate` waits for open groups. The completion of a write starts the next batch whatever
// groups are open, so several writers taking turns in groups cannot hold the output back.
//
// Starting a write: the thread that starts it (a writer, the closer of the last group, or the
// completion of the write before) sends the batch itself with the byte stream's `writeSomeNow`,
// outside writeMutex_; `inFlight_` marks the batch as taken meanwhile, so the other writers
// gather behind it. A batch the socket took whole is settled on that thread (its flushes are
// set, no completion is posted) and the next pending batch, if any, is sent the same way (at
// most maxDirectBatches in a row); the rest of a batch the socket took in part goes on with
// `writeAll`, whose completion (on the byte stream's strand) continues in the same manner. A
// writer that starts a write within burstGap of the last direct send is in a burst: it hands the
// batch to `writeAll` at once, so that its next frames gather behind that write instead of each
// costing a system call of its own.
//
// Lending (byte streams that lend, see StreamAPI: local sockets, while LocalSendLending is on): a
// direct send offers the byte stream the batch's segments of at least spliceThreshold bytes, while
// the blocks lent so far stay within maxLentBytes (beyond, segments are copied as before until
// releases catch up). A segment the stream lent keeps its block in the lent list (`lent_`, in
// stream order, with the stream offset of its last byte) when its batch retires, until the byte
// stream's `partnerRead` has passed that offset: that is asked when a write starts or completes,
// and by a timer (backing off from releaseFirstDelay to releaseLongestDelay; it holds no share of
// the demultiplexer) while blocks are lent and the output is idle. At the end of the connection,
// before the byte stream is closed, the unread blocks go to the byte stream's `keepUntilRead`; a
// block lent by a send that finishes after the end goes there too.
//
// Ending (`endConnection`): once, for the first of: a read or write failure, bad input, the end of
// the stream, `terminate` on the primary frame stream (after the output drained), the detach of
// the last frame stream. The failure, if any, is reported once; the byte stream is closed; every
// frame stream is told.
//
// Ownership: frame streams share the demultiplexer; it refers to them weakly. Every pending read,
// write or timer holds it alive.
//
// Thread safety: every member may be called from any thread. The read path runs one step at a
// time (one read in flight); its decoding state is touched by it alone. `mutex_` guards the
// domains and the read and end state, `writeMutex_` the batches; neither is held while a frame
// stream or the byte stream is called, except that the frame streams' own mutexes are taken under
// `mutex_` (order: demultiplexer, then frame stream). `lentMutex_` guards the lent list; it is
// taken under `writeMutex_` (never the other way round). Two calls of the byte stream that neither
// block nor call back are made under locks: `lends` under `writeMutex_`, and `keepUntilRead`
// under both.

#include "platform/carrier/common/DomainType.hpp"
#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/Frame.hpp"
#include "platform/carrier/framing/FrameContext.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"
#include "platform/carrier/stream/detail/BriefMutex.hpp"
#include "platform/carrier/stream/detail/ReadBuffer.hpp"
#include "platform/log/Logger.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace foundation::vorant::carrier::stream {

class FrameStream;

namespace detail {

class FrameDemultiplexer : public std::enable_shared_from_this<FrameDemultiplexer> {
 public:
  /// Read buffer size; at least the largest header, label and tag a read context admits.
  static constexpr std::size_t readBufferSize = 256 * 1024;
  /// Data of at least this size is read straight into the frame's buffer when it is incomplete.
  static constexpr std::size_t directReadThreshold = 64 * 1024;
  /// A read into an empty buffer after one that drained the socket takes at most this.
  static constexpr std::size_t firstReadSize = 4096;
  /// Data of at least this size leaves from the frame's own buffer instead of being copied.
  static constexpr std::size_t zeroCopyWriteThreshold = 32 * 1024;
  /// Reads in a row one thread makes for the connection before the next goes through the reactor.
  static constexpr std::size_t maxDirectReads = 16;
  /// Most bytes an open write group holds back (less when the write context's maxPendingOutput
  /// is small); beyond, the frames leave while the group is still open.
  static constexpr std::size_t groupHoldLimit = 4 * 1024 * 1024;
  /// Batches one thread sends directly in a row before it leaves the next to the byte stream.
  static constexpr std::size_t maxDirectBatches = 4;
  /// A writer back within this time of the last direct write is in a burst: it writes
  /// asynchronously, so that its next frames gather behind that write.
  static constexpr std::chrono::microseconds burstGap{20};
  /// How long the output stays idle before the kept batches give back the room a burst grew.
  static constexpr std::chrono::milliseconds idleTrimDelay{20};
  /// Segments of at least this size are offered to a byte stream that lends.
  static constexpr std::size_t spliceThreshold = 64 * 1024;
  /// Most bytes of blocks lent to the byte stream at once.
  static constexpr std::size_t maxLentBytes = 8 * 1024 * 1024;
  /// The lent blocks' release timer: its first wait, and its longest once nothing is read.
  static constexpr std::chrono::milliseconds releaseFirstDelay{1};
  static constexpr std::chrono::milliseconds releaseLongestDelay{100};

  FrameDemultiplexer(std::shared_ptr<StreamAPI> stream, const framing::FrameContext& readContext,
                     const framing::FrameContext& writeContext);
  ~FrameDemultiplexer();

  const std::shared_ptr<StreamAPI>& stream() const { return stream_; }
  const framing::FrameContext& readContext() const { return readContext_; }
  const framing::FrameContext& writeContext() const { return writeContext_; }

  /// Registers the frame stream of `domain`; throws std::logic_error "Domain already registered"
  /// when a live one has it. A stream attached after the end is told at once.
  void attach(common::DomainType domain, const std::shared_ptr<FrameStream>& frameStream);
  /// Unregisters `who`; ends the connection when no frame stream is left.
  void detach(common::DomainType domain, const FrameStream* who);

  /// A frame stream wants a frame its inbox cannot give: start reading unless reading already.
  void wantFrames();

  /// Encodes the frame (already checked against the write context) for writing.
  void write(std::unique_ptr<framing::Frame>&& frame);
  /// Encodes `count` frames (each checked against the write context) one after the other under
  /// one lock, so that no other writer's frame comes between them; the slots are left empty.
  /// `closeGroup` closes a write group with them (as endGroup).
  void writeFrames(std::unique_ptr<framing::Frame>* frames, std::size_t count, bool closeGroup);
  /// The same for frames of which some are already encoded (FrameStream::writeFrameParts): an
  /// empty slot i stands for the encoded frame that ends at `encodedEnds[i]` in `encoded` and
  /// starts where the encoded frame before it ended (at 0 for the first); `frames` null stands
  /// for empty slots only. Each frame is checked
  /// against the pending output limit on its own, as a frame object is. The slots and bytes are
  /// read before anything outside the demultiplexer is called (a write that starts, the end of
  /// the connection), so the caller may keep further frames in its own storage meanwhile.
  /// A write that fails part-way (no memory for the output, a frame whose encoding throws) ends
  /// the connection before the exception leaves either form: the frames already taken into the
  /// output could be half a message.
  void writeFrames(std::unique_ptr<framing::Frame>* frames, const char* encoded, const std::size_t* encodedEnds,
                   std::size_t count, bool closeGroup);
  std::future<bool> flush();
  /// Opens and closes a write group (see above); every beginGroup is paired with one endGroup
  /// or one writeFrames that closes the group. Opening takes no lock.
  void beginGroup();
  void endGroup();
  /// Bytes an open write group holds back before its frames leave.
  std::size_t groupHoldLimitBytes() const { return groupHoldLimit_; }

  void reportError(const common::TransportException& exception);
  std::uint64_t errorCount() const { return errorCount_.load(); }
  std::uint64_t droppedFrameCount() const { return droppedFrames_.load(); }

  /// Ends the connection once the output has drained (at most FrameStream::drainLimit).
  std::shared_future<void> terminate();

  /// Ends the connection now, reporting `failure` first when given. Idempotent.
  void endConnection(std::optional<common::TransportException> failure);

  bool ended() const;

  /// Bytes of the blocks lent to the byte stream and not released yet (for tests).
  std::size_t lentBytes() const { return lentBytes_.load(); }

 private:
  struct Domain {
    common::DomainType domain;
    std::weak_ptr<FrameStream> stream;
    const FrameStream* raw;
  };

  // Bytes waiting to be written together.
  struct Batch {
    struct Segment {
      std::size_t offset;  // the data leaves after bytes [0, offset)
      framing::DataBlock data;
      std::uint64_t lentEnd = 0;  // lent: the stream offset just after its last byte
    };
    // Grown by resize and written over at once: its bytes are not zeroed first.
    template <class T>
    struct UninitializedAllocator : std::allocator<T> {
      template <class U>
      struct rebind {
        using other = UninitializedAllocator<U>;
      };
      UninitializedAllocator() = default;
      template <class U>
      UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
      template <class U>
      void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
      }
      template <class U, class... Args>
      void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
      }
    };
    using Bytes = std::vector<char, UninitializedAllocator<char>>;
    Bytes bytes;
    std::vector<Segment> segments;
    std::vector<std::promise<bool>> flushes;
    std::size_t size = 0;  // bytes that leave with the batch: its own and its segments'
    // Appends the batch's buffers; the index in `out` of each segment joins `segmentPieces`.
    void appendTo(std::vector<boost::asio::const_buffer>& out, std::vector<std::size_t>& segmentPieces) const;
    bool empty() const { return bytes.empty() && segments.empty(); }
    void clear();
  };

  // Frame streams whose delivery the read path runs itself.
  using DeliveryList = boost::container::small_vector<std::shared_ptr<FrameStream>, 4>;

  // Read path.
  // Where the next read goes (the partial frame's rest or the buffer); sets requested_.
  boost::asio::mutable_buffer privateReadTarget();
  void privateReadLater(boost::asio::mutable_buffer target);
  void privateOnRead(boost::system::error_code error, std::size_t bytes);
  // Takes in one read's outcome: decodes and hands the frames on (the frame streams whose
  // delivery is for the caller to run join `deliveries`); whether reading goes on (reading_
  // stays set) or stops (reading_ cleared).
  bool privateProcessRead(const boost::system::error_code& error, std::size_t bytes, DeliveryList& deliveries);
  // Decodes every whole frame in the buffer into `decoded_`; the failure when it met bad input.
  std::optional<common::TransportException> privateDecode();
  std::optional<common::TransportException> privateCheck(const framing::FrameHeader& header) const;
  // Appends a decoded frame (of `header`) to decoded_.
  void privateAddDecoded(std::unique_ptr<framing::Frame>&& frame, const framing::FrameHeader& header);
  // Empties the decoded batch and its counts.
  void privateClearDecoded();
  // Hands the decoded frames to the frame streams of their domains (one lock each per batch).
  void privateDispatchDecoded(DeliveryList& deliveries);
  // Whether some frame stream wants frames; clears reading_ when none does.
  bool privateContinueReading();

  // Write path.
  // Under writeMutex_ (`lock`, held again on return): sends pending batches while the output is
  // idle, then settles `settled` (true) and the flushes of the batches that left.
  // `writer`: called by a writer (write, endGroup), not by a write's completion.
  void privateStartWrite(std::unique_lock<BriefMutex>& lock, std::vector<std::promise<bool>>&& settled = {},
                         bool writer = false);
  void privateOnWritten(const boost::system::error_code& error);
  // Ends the connection after a failed write.
  void privateWriteFailed(const boost::system::error_code& error);
  // Drops the first `bytes` of the sequence.
  static void privateSkipWritten(std::vector<boost::asio::const_buffer>& buffers, std::size_t bytes);
  static void privateSettle(std::vector<std::promise<bool>>& flushes, bool value);
  // Under writeMutex_, by the owner of the batch in flight: picks the segments to offer for
  // lending (lendPieces_, lendSegments_, lendEnds_) from its buffers.
  void privateChooseLent(const std::vector<std::size_t>& segmentPieces);
  // Sends the batch in flight's buffers directly (outside writeMutex_), lending what was chosen;
  // under writeMutex_ again, marks the segments lent.
  std::size_t privateSendDirect(std::unique_lock<BriefMutex>& lock, boost::system::error_code& error);
  // Under writeMutex_: keeps a lent block until the partner has read to `end`.
  void privateLend(std::uint64_t end, framing::DataBlock&& block);
  // Releases the lent blocks the partner has read (takes lentMutex_).
  void privateReleaseRead();
  // Arms the release timer while blocks are lent (takes lentMutex_).
  void privateScheduleRelease();
  void privateOnReleaseTimer();
  // Under writeMutex_: the batch in flight is done; its flushes join `flushes`; `keep` lets it be
  // reused.
  void privateRetire(std::vector<std::promise<bool>>& flushes, bool keep);
  void privateTrimSpares();  // under writeMutex_
  // Under writeMutex_, with the output idle: arms the trim of the spares (once).
  void privateScheduleTrim();
  // Under writeMutex_: fetches the room the next frames are copied to into this thread's cache.
  void privatePrefetchOutput() const;
  // Under writeMutex_: a spare or new batch at the end of pending_.
  void privateAddBatch();
  // Under writeMutex_: appends the frame (`frameBytes` on the wire) to the last pending batch.
  // writeFrames' work, without the end of the connection on a failure.
  void privateWriteFrames(std::unique_ptr<framing::Frame>* frames, const char* encoded,
                          const std::size_t* encodedEnds, std::size_t count, bool closeGroup);
  // Under writeMutex_ (`lock`): appends the frames one by one, each checked against the pending
  // output limit; one that passes it ends the connection (`lock` released on return then).
  void privateAppendChecked(std::unique_lock<BriefMutex>& lock, std::unique_ptr<framing::Frame>* frames,
                            const char* encoded, const std::size_t* encodedEnds, std::size_t count);
  void privateEncode(framing::Frame& frame, const framing::FrameHeader& header, std::size_t frameBytes);
  // Under writeMutex_: appends the bytes of encoded frames, already counted in queuedBytes_, to
  // the last pending batch.
  void privateAppendEncoded(const char* bytes, std::size_t frameBytes);

  const std::shared_ptr<StreamAPI> stream_;
  const framing::FrameContext readContext_;
  const framing::FrameContext writeContext_;
  foundation::log::Logger logger_;
  std::atomic<std::uint64_t> errorCount_{0};
  std::atomic<std::uint64_t> droppedFrames_{0};

  mutable std::mutex mutex_;  // guards domains_, reading_, wakeRequested_, ended_, terminating_
  std::vector<Domain> domains_;
  bool reading_ = false;  // a read is in flight or being processed
  bool wakeRequested_ = false;  // a frame stream asked for frames while reading_ was set
  bool ended_ = false;
  bool terminating_ = false;
  std::promise<void> endedPromise_;
  const std::shared_future<void> endedFuture_;
  std::once_flag endedSignal_;

  // Decoding state: touched by the read path only.
  ReadBuffer readBuffer_;
  const std::size_t readCapacity_;
  std::size_t requested_ = 0;   // bytes the read in flight may bring
  bool lastReadFull_ = false;   // the last read into the buffer brought all it could take
  std::size_t begin_ = 0;  // first undecoded byte
  std::size_t end_ = 0;    // one past the last byte read
  std::size_t needed_ = framing::FrameHeader::defaultFixedHeaderSize();  // bytes from begin_ the next step needs
  std::optional<framing::Frame::WireParts> partial_;  // frame whose data is read straight in
  std::size_t partialFilled_ = 0;
  std::vector<std::unique_ptr<framing::Frame>> decoded_;  // frames of one read, not yet handed on
  std::size_t decodedBytes_ = 0;    // their frame lengths
  std::uint8_t decodedDomain_ = 0;  // the domain of the first of them
  bool decodedMixed_ = false;       // some are of another domain
  std::vector<std::shared_ptr<FrameStream>> targets_;     // scratch of the read path

  // Guards everything below. Taken once per write group by the writers and once per batch by the
  // completions of the socket writes, each time briefly: a waiter spins rather than sleeps.
  BriefMutex writeMutex_;
  std::deque<Batch> pending_;
  std::vector<Batch> spare_;
  std::size_t spareBytes_ = 0;        // room of the spares' buffers
  std::uint64_t batchesStarted_ = 0;  // batches that went on the socket so far
  bool trimArmed_ = false;            // trimTimer_ waits
  std::unique_ptr<boost::asio::steady_timer> trimTimer_;
  std::optional<Batch> inFlight_;
  std::size_t queuedBytes_ = 0;  // bytes of the pending batches and the one in flight
  // Opened without the lock (a count that only rises keeps frames back, which the group's close,
  // under the lock, lets go); closed under it.
  std::atomic<std::size_t> openGroups_{0};
  std::chrono::steady_clock::time_point lastDirectWrite_{};
  const std::size_t groupHoldLimit_;
  // The buffer sequence of the batch in flight, touched by the thread that owns that batch.
  std::vector<boost::asio::const_buffer> outBuffers_;
  // The owner of the batch in flight's choice of segments to lend: their indexes in outBuffers_,
  // in the batch's segments, and their ends within the sequence.
  std::vector<std::size_t> segmentPieces_;
  std::vector<std::size_t> lendPieces_;
  std::vector<std::size_t> lendSegments_;
  std::vector<std::uint64_t> lendEnds_;
  bool writeEnded_ = false;
  bool draining_ = false;
  std::unique_ptr<boost::asio::steady_timer> drainTimer_;

  struct Lent {
    std::uint64_t end;  // the stream offset just after its last byte
    framing::DataBlock block;
  };
  std::mutex lentMutex_;  // guards everything below (lentBytes_ is written under it)
  std::deque<Lent> lent_;
  std::atomic<std::size_t> lentBytes_{0};
  bool lentEnded_ = false;  // the end handed the lent blocks over: later ones follow at once
  bool releaseArmed_ = false;
  std::chrono::milliseconds releaseDelay_{releaseFirstDelay};
  std::unique_ptr<boost::asio::steady_timer> releaseTimer_;
};

}  // namespace detail
}  // namespace foundation::vorant::carrier::stream
