#include "platform/carrier/stream/detail/FrameDemultiplexer.hpp"

#include "platform/carrier/framing/HandOffBlockPool.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace foundation::vorant::carrier::stream::detail {

namespace {

using common::Severity;
using common::TransportException;
using framing::FrameHeader;

constexpr std::size_t headerSize = FrameHeader::defaultFixedHeaderSize();
constexpr std::size_t maxLabelSize = 0xffff;
// A batch whose buffer grew beyond this is not kept for reuse.
constexpr std::size_t maxSpareBytes = 1024 * 1024;
// Spare batches a busy connection keeps, and the room of their buffers in all: enough for the
// output that a burst lets wait, so that the next burst writes into memory already in use
// instead of fresh pages.
constexpr std::size_t maxSpares = 16;
constexpr std::size_t maxSpareTotalBytes = 4 * 1024 * 1024;
// Bytes of the output behind its end that a writer fetches for the next writer's frames.
constexpr std::size_t prefetchBytes = 512;
constexpr std::size_t cacheLineBytes = 64;
// Spare batches an idle connection keeps, and the room it keeps in each.
constexpr std::size_t idleSpares = 2;
constexpr std::size_t idleSpareBytes = 16 * 1024;
constexpr std::size_t idleSpareSegments = 64;
// A pending batch that holds this much takes no further frames: the next ones start a batch.
constexpr std::size_t fullBatchBytes = 256 * 1024;

TransportException protocolError(const std::string& text, const char* errorName) {
  return TransportException(text, Severity::Critical, std::string("FrameStream::") + errorName, 0);
}

template <class... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream os;
  (os << ... << parts);
  return os.str();
}

// What is wrong with a frame header, judged against the read context: every length from the wire
// is checked here before anything is allocated for it. The read path asks this of every header;
// privateCheck turns a fault into its failure.
enum class HeaderFault : std::uint8_t { None, UnknownType, NoDomain, DataTooLarge, TagTooLarge, Malformed };

inline HeaderFault headerFault(const FrameHeader& header, const framing::FrameContext& context) {
  if (context.strictTypes && !framing::isKnownFrameType(header.type)) return HeaderFault::UnknownType;
  if (header.domain == static_cast<std::uint8_t>(common::DomainType::None)) return HeaderFault::NoDomain;
  if (header.dataLength > context.maxDataSize) return HeaderFault::DataTooLarge;
  if (header.tagLength > context.maxTagSize) return HeaderFault::TagTooLarge;
  const auto type = static_cast<framing::FrameType>(header.type);
  if ((type == framing::FrameType::StartMessage && (header.index != 0 || header.dataLength != 0)) ||
      (type == framing::FrameType::EndMessage && (header.tagLength != 0 || header.dataLength != 0))) {
    return HeaderFault::Malformed;
  }
  return HeaderFault::None;
}

}  // namespace

// Small reads into an empty buffer stay in the read buffer's first part, which needs no mapping.
static_assert(FrameDemultiplexer::firstReadSize <= ReadBuffer::smallCapacity);

FrameDemultiplexer::FrameDemultiplexer(std::shared_ptr<StreamAPI> stream,
                                       const framing::FrameContext& readContext,
                                       const framing::FrameContext& writeContext)
    : stream_(std::move(stream)),
      readContext_(readContext),
      writeContext_(writeContext),
      logger_("foundation::vorant::carrier::stream::FrameStream"),
      endedFuture_(endedPromise_.get_future().share()),
      readBuffer_(std::max(readBufferSize, headerSize + maxLabelSize + readContext.maxTagSize + directReadThreshold)),
      readCapacity_(readBuffer_.capacity()),
      groupHoldLimit_(std::min(groupHoldLimit, writeContext.maxPendingOutput / 2)) {}

FrameDemultiplexer::~FrameDemultiplexer() {
  // Blocks still lent (a demultiplexer that never ended) wait for the partner elsewhere; so do
  // the lent segments of a batch whose write never completed (its completion was dropped
  // unrun, as at the pool's stop).
  std::vector<framing::DataBlock> unread;
  for (auto& entry : lent_) unread.push_back(std::move(entry.block));
  if (inFlight_) {
    for (auto& segment : inFlight_->segments) {
      if (segment.lentEnd != 0) unread.push_back(std::move(segment.data));
    }
  }
  if (!unread.empty()) stream_->keepUntilRead(std::move(unread));
}

bool FrameDemultiplexer::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void FrameDemultiplexer::attach(common::DomainType domain, const std::shared_ptr<FrameStream>& frameStream) {
  bool endedAlready = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : domains_) {
      if (entry.domain == domain && !entry.stream.expired()) {
        throw std::logic_error("Domain already registered");
      }
    }
    std::erase_if(domains_, [](const Domain& entry) { return entry.stream.expired(); });
    domains_.push_back(Domain{domain, frameStream, frameStream.get()});
    endedAlready = ended_;
  }
  if (endedAlready) frameStream->privateEnd();
}

void FrameDemultiplexer::detach(common::DomainType domain, const FrameStream* who) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(domains_, [&](const Domain& entry) {
      return (entry.domain == domain && entry.raw == who) || entry.stream.expired();
    });
    last = domains_.empty();
  }
  if (last) endConnection(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Reading

void FrameDemultiplexer::wantFrames() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (reading_) {
      // The read path is between two reads: it must look again before it stops.
      wakeRequested_ = true;
      return;
    }
    reading_ = true;
  }
  // Never a read at once here: the caller may be a frame stream's readFrame, whose handler must
  // not run inside its call.
  privateReadLater(privateReadTarget());
}

boost::asio::mutable_buffer FrameDemultiplexer::privateReadTarget() {
  boost::asio::mutable_buffer target;
  if (partial_) {
    target = boost::asio::buffer(partial_->data.buffer.get() + partialFilled_,
                                 partial_->data.length - partialFilled_);
  } else {
    std::size_t room = readCapacity_;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // The connection may stay idle from here: the buffer gives back what a burst filled, and
      // unless the read before found more than it could take, the next one fills its first
      // page only (a large frame's data then goes to the frame without passing the buffer).
      readBuffer_.settle();
      if (!lastReadFull_) room = firstReadSize;
    } else if (begin_ + needed_ > readCapacity_) {
      // Move the start of an incomplete frame to the front so that the rest fits behind it.
      char* const base = readBuffer_.data(end_);
      std::memmove(base, base + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t size = std::min(room, readCapacity_ - end_);
    target = boost::asio::buffer(readBuffer_.data(end_ + size) + end_, size);
  }
  requested_ = target.size();
  return target;
}

void FrameDemultiplexer::privateReadLater(boost::asio::mutable_buffer target) {
  stream_->readSomeLater(target, [self = shared_from_this()](const boost::system::error_code& error,
                                                             std::size_t bytes) { self->privateOnRead(error, bytes); });
}

void FrameDemultiplexer::privateOnRead(boost::system::error_code error, std::size_t bytes) {
  // On a pool thread, in the completion of a read: never inside a call of a frame stream.
  for (std::size_t directReads = 0;; ++directReads) {
    DeliveryList deliveries;
    const bool readOn = privateProcessRead(error, bytes, deliveries);
    if (!deliveries.empty()) {
      // Frames wait for their handlers: those of the first frame stream run here, on the thread
      // that decoded them, while the next read goes on on another thread. The frame streams of
      // further domains get their delivery jobs posted, so that no domain's handlers wait for
      // another's (a handler may wait for a frame of another domain).
      if (readOn) privateReadLater(privateReadTarget());
      for (std::size_t i = 1; i < deliveries.size(); ++i) {
        stream_->pool()->post([frameStream = std::move(deliveries[i])] { frameStream->privateDeliverLoop(); });
      }
      deliveries.front()->privateDeliverLoop();
      return;
    }
    if (!readOn) return;
    const boost::asio::mutable_buffer target = privateReadTarget();
    // A connection that never runs dry goes through the reactor now and then, so that one pool
    // thread does not serve it alone for ever.
    if (directReads + 1 >= maxDirectReads || !stream_->readSomeNow(target, bytes, error)) {
      privateReadLater(target);
      return;
    }
  }
}

bool FrameDemultiplexer::privateProcessRead(const boost::system::error_code& error, std::size_t bytes,
                                            DeliveryList& deliveries) {
  if (error) {
    const bool midFrame = partial_.has_value() || begin_ != end_;
    if (error == boost::asio::error::operation_aborted || ended()) {
      endConnection(std::nullopt);
    } else if (error == boost::asio::error::eof && !midFrame) {
      logger_.log(foundation::log::level::trace, "read: end of stream");
      endConnection(std::nullopt);
    } else if (error == boost::asio::error::eof) {
      endConnection(protocolError("Stream ended in the middle of a frame", "TruncatedFrame"));
    } else {
      endConnection(TransportException(concat("Reading frames failed: ", error.message()),
                                       Severity::Critical, "FrameStream::ReadFailed", 0));
    }
    std::lock_guard lock(mutex_);
    reading_ = false;
    return false;
  }
  const bool direct = partial_.has_value();
  if (direct) {
    partialFilled_ += bytes;
    if (partialFilled_ == partial_->data.length) {
      framing::Frame::WireParts parts = std::move(*partial_);
      partial_.reset();
      partialFilled_ = 0;
      needed_ = headerSize;
      const FrameHeader header = parts.header;
      privateAddDecoded(framing::Frame::fromWire(std::move(parts), readContext_.strictTypes), header);
    }
  } else {
    end_ += bytes;
    readBuffer_.filled(end_);
  }
  // The rest of a large frame's data read in pieces counts as a read that drained the socket.
  lastReadFull_ = !direct && bytes == requested_;
  std::optional<TransportException> failure;
  if (!partial_) failure = privateDecode();
  // The frames before bad input are handed on before the connection ends.
  privateDispatchDecoded(deliveries);
  if (failure) {
    endConnection(std::move(failure));
    std::lock_guard lock(mutex_);
    reading_ = false;
    return false;
  }
  return privateContinueReading();
}

bool FrameDemultiplexer::privateContinueReading() {
  // The frame streams are asked outside mutex_: releasing the last reference to one of them runs
  // its destructor, which detaches it under mutex_.
  std::vector<std::shared_ptr<FrameStream>>& streams = targets_;
  {
    std::lock_guard lock(mutex_);
    wakeRequested_ = false;
    if (!ended_) {
      for (const auto& entry : domains_) {
        if (auto frameStream = entry.stream.lock()) streams.push_back(std::move(frameStream));
      }
    }
  }
  bool wanted = false;
  for (const auto& frameStream : streams) wanted = wanted || frameStream->privateWantsFrames();
  streams.clear();
  std::lock_guard lock(mutex_);
  if (ended_ || (!wanted && !wakeRequested_)) {
    reading_ = false;
    return false;
  }
  return true;
}

std::optional<TransportException> FrameDemultiplexer::privateCheck(const FrameHeader& header) const {
  switch (headerFault(header, readContext_)) {
    case HeaderFault::None:
      return std::nullopt;
    case HeaderFault::UnknownType:
      return protocolError(concat("Frame of unknown type ", unsigned{header.type}, " received"),
                           "UnknownFrameType");
    case HeaderFault::NoDomain:
      return protocolError("Frame without domain received", "UnknownDomain");
    case HeaderFault::DataTooLarge:
      return protocolError(concat("Frame data of ", header.dataLength, " bytes exceeds the limit of ",
                                  readContext_.maxDataSize, " bytes"),
                           "FrameTooLarge");
    case HeaderFault::TagTooLarge:
      return protocolError(concat("Frame tag of ", header.tagLength, " bytes exceeds the limit of ",
                                  readContext_.maxTagSize, " bytes"),
                           "FrameTooLarge");
    case HeaderFault::Malformed:
      break;
  }
  std::ostringstream os;
  os << "Malformed frame header received: " << header;
  return protocolError(os.str(), "MalformedHeader");
}

std::optional<TransportException> FrameDemultiplexer::privateDecode() {
  char* const base = readBuffer_.data(end_);
  const bool strictTypes = readContext_.strictTypes;
  while (end_ - begin_ >= headerSize) {
    const std::size_t available = end_ - begin_;
    const char* at = base + begin_;
    const FrameHeader header = FrameHeader::decode(at);
    if (headerFault(header, readContext_) != HeaderFault::None) [[unlikely]] {
      auto failure = privateCheck(header);
      logger_.log(foundation::log::level::error, "read: ", failure->what());
      return failure;
    }
    const std::size_t prefix = headerSize + header.labelLength + header.tagLength;
    if (available < prefix) {
      needed_ = prefix;
      return std::nullopt;
    }
    const std::size_t inBuffer = std::min<std::size_t>(available - prefix, header.dataLength);
    if (inBuffer == header.dataLength) [[likely]] {
      // The whole frame is here: its parts go from the buffer straight into the frame.
      privateAddDecoded(framing::Frame::fromWire(header, at + headerSize, strictTypes), header);
      begin_ += prefix + inBuffer;
      continue;
    }
    if (header.dataLength < directReadThreshold) {
      needed_ = prefix + header.dataLength;
      return std::nullopt;
    }
    // The rest of a large data part goes straight into the frame's buffer.
    framing::Frame::WireParts parts{header, std::string(at + headerSize, header.labelLength),
                                    std::string(at + headerSize + header.labelLength, header.tagLength),
                                    framing::HandOffBlockPool::allocateData(header.dataLength)};
    if (inBuffer > 0) std::memcpy(parts.data.buffer.get(), at + prefix, inBuffer);
    partial_.emplace(std::move(parts));
    partialFilled_ = inBuffer;
    begin_ = end_ = 0;
    return std::nullopt;
  }
  needed_ = headerSize;
  if (begin_ == end_) begin_ = end_ = 0;
  return std::nullopt;
}

void FrameDemultiplexer::privateAddDecoded(std::unique_ptr<framing::Frame>&& frame, const FrameHeader& header) {
  // Counted once it is in: an allocation failure leaves the batch and its counts as they were.
  const bool first = decoded_.empty();
  decoded_.push_back(std::move(frame));
  if (first) {
    decodedDomain_ = header.domain;
  } else if (header.domain != decodedDomain_) {
    decodedMixed_ = true;
  }
  decodedBytes_ += headerSize + header.bodyLength();
}

void FrameDemultiplexer::privateClearDecoded() {
  decoded_.clear();
  decodedMixed_ = false;
  decodedBytes_ = 0;
}

void FrameDemultiplexer::privateDispatchDecoded(DeliveryList& deliveries) {
  if (decoded_.empty()) return;
  // The counts go with the frames (privateClearDecoded), not before: a delivery that throws
  // leaves both as they were.
  const bool mixed = decodedMixed_;
  const std::size_t bytes = decodedBytes_;
  if (!mixed) {
    // The usual batch: every frame of one domain, which one visit to mutex_ finds. The frame
    // stream takes them all at once.
    std::shared_ptr<FrameStream> target;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : domains_) {
        if (entry.domain == static_cast<common::DomainType>(decodedDomain_) && !entry.stream.expired()) {
          target = entry.stream.lock();
          break;
        }
      }
    }
    if (target) {
      if (target->privateDeliverAll(decoded_, bytes)) deliveries.push_back(std::move(target));
      privateClearDecoded();
      return;
    }
  }
  // One visit to mutex_ finds the frame stream of every domain in the batch; each frame stream
  // then takes its frames, in order, under one lock of its own.
  std::vector<std::shared_ptr<FrameStream>>& targets = targets_;
  {
    std::lock_guard lock(mutex_);
    for (const auto& frame : decoded_) {
      const common::DomainType domain = frame->domain();
      if (std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t->domain() == domain; })) {
        continue;
      }
      for (const auto& entry : domains_) {
        if (entry.domain == domain && !entry.stream.expired()) {
          if (auto target = entry.stream.lock()) targets.push_back(std::move(target));
          break;
        }
      }
    }
  }
  // Frames of unregistered domains are counted before any frame of the batch is handed on, as
  // if they had been handled one by one in wire order.
  for (auto& frame : decoded_) {
    const common::DomainType domain = frame->domain();
    if (std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t->domain() == domain; })) continue;
    droppedFrames_.fetch_add(1);
    logger_.log(foundation::log::level::trace, "dispatch: dropped frame of unregistered domain ", *frame);
    frame.reset();
  }
  for (auto& target : targets) {
    if (target->privateDeliver(decoded_)) deliveries.push_back(std::move(target));
  }
  privateClearDecoded();
  // The last reference to a frame stream may go here; its destructor detaches it under mutex_.
  targets.clear();
}

// ---------------------------------------------------------------------------------------------
// Writing

void FrameDemultiplexer::Batch::appendTo(std::vector<boost::asio::const_buffer>& out,
                                         std::vector<std::size_t>& segmentPieces) const {
  std::size_t from = 0;
  for (const auto& segment : segments) {
    if (segment.offset > from) out.emplace_back(bytes.data() + from, segment.offset - from);
    segmentPieces.push_back(out.size());
    out.emplace_back(segment.data.buffer.get(), segment.data.length);
    from = segment.offset;
  }
  if (bytes.size() > from) out.emplace_back(bytes.data() + from, bytes.size() - from);
}

void FrameDemultiplexer::Batch::clear() {
  bytes.clear();
  segments.clear();
  flushes.clear();
  size = 0;
}

void FrameDemultiplexer::write(std::unique_ptr<framing::Frame>&& frame) { writeFrames(&frame, 1, false); }

void FrameDemultiplexer::writeFrames(std::unique_ptr<framing::Frame>* frames, std::size_t count, bool closeGroup) {
  writeFrames(frames, nullptr, nullptr, count, closeGroup);
}

void FrameDemultiplexer::writeFrames(std::unique_ptr<framing::Frame>* frames, const char* encoded,
                                     const std::size_t* encodedEnds, std::size_t count, bool closeGroup) {
  try {
    privateWriteFrames(frames, encoded, encodedEnds, count, closeGroup);
  } catch (const std::exception& e) {
    // Part of the frames may be in the output already (a message's start without its end, say),
    // which no later frame could mend: the connection ends, and its pending output with it.
    endConnection(TransportException(concat("Writing frames failed: ", e.what()), Severity::Critical,
                                     "FrameStream::WriteFailed", 0));
    throw;
  }
}

inline void FrameDemultiplexer::privateAppendEncoded(const char* bytes, std::size_t frameBytes) {
  if (pending_.empty() || !writeContext_.gatherWrites) privateAddBatch();
  Batch& batch = pending_.back();
  batch.size += frameBytes;
  const std::size_t at = batch.bytes.size();
  batch.bytes.resize(at + frameBytes);
  std::memcpy(batch.bytes.data() + at, bytes, frameBytes);
}

#if defined(__x86_64__)
// Lets the prefetch for writing be one (PREFETCHW): without it the line comes shared, and the
// copy still has to claim it.
[[gnu::target("prfchw")]]
#endif
// A prefetch changes nothing the compiler sees: kept out of its analysis of the callers, so that
// the call is not dropped as one without effect.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noipa]]
#endif
void FrameDemultiplexer::privatePrefetchOutput() const {
  // The bytes where the next frames go were last read by the thread that wrote them to the
  // socket: they are fetched for writing now, while this thread goes on with other work, rather
  // than one cache miss after the other in the next frames' copy.
  const Batch::Bytes* bytes = nullptr;
  if (!pending_.empty() && writeContext_.gatherWrites) {
    bytes = &pending_.back().bytes;
  } else if (!spare_.empty()) {
    bytes = &spare_.back().bytes;
  } else {
    return;
  }
  const char* const next = bytes->data() + bytes->size();
  const std::size_t room = std::min(bytes->capacity() - bytes->size(), prefetchBytes);
  for (std::size_t offset = 0; offset < room; offset += cacheLineBytes) __builtin_prefetch(next + offset, 1, 3);
}

void FrameDemultiplexer::privateWriteFrames(std::unique_ptr<framing::Frame>* frames, const char* encoded,
                                            const std::size_t* encodedEnds, std::size_t count, bool closeGroup) {
  std::unique_lock lock(writeMutex_);
  const std::size_t groups = closeGroup ? openGroups_.fetch_sub(1) : openGroups_.load() + 1;
  FOUNDATION_ASSERT(groups > 0);
  // Whether another group is open (or, for a lone frame, any).
  const bool held = groups > 1;
  if (writeEnded_) {
    std::size_t encodedAt = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (frames != nullptr && frames[i]) {
        logger_.log(foundation::log::level::trace, "writeFrame: connection ended, dropped ", *frames[i]);
        frames[i].reset();
      } else if (encodedEnds != nullptr && encodedEnds[i] > encodedAt) {
        logger_.log(foundation::log::level::trace, "writeFrame: connection ended, dropped ",
                    FrameHeader::decode(encoded + encodedAt));
        encodedAt = encodedEnds[i];
      }
    }
    return;
  }
  // A batch that holds enough for one write takes no further frames (the frames of one call stay
  // in one batch): batches stay small enough to be reused instead of growing anew, copy by copy.
  if (!pending_.empty() && pending_.back().bytes.size() >= fullBatchBytes) privateAddBatch();
  if (frames == nullptr && count > 0 && writeContext_.gatherWrites &&
      queuedBytes_ + encodedEnds[count - 1] <= writeContext_.maxPendingOutput) {
    // Encoded frames alone, and all of them within the pending output limit (so each one is):
    // one check and one copy.
    queuedBytes_ += encodedEnds[count - 1];
    privateAppendEncoded(encoded, encodedEnds[count - 1]);
  } else {
    privateAppendChecked(lock, frames, encoded, encodedEnds, count);
    if (!lock.owns_lock()) return;
  }
  privatePrefetchOutput();
  // An open write group holds the frames back, unless they grew so large that holding them on
  // could only push the output towards its limit. The close of the last group starts the write
  // (or, while the connection drains for `terminate`, ends it once idle).
  if (inFlight_ || (held && queuedBytes_ < groupHoldLimit_)) return;
  if (pending_.empty() && !draining_) return;
  privateStartWrite(lock, {}, true);
}

void FrameDemultiplexer::privateAppendChecked(std::unique_lock<BriefMutex>& lock,
                                              std::unique_ptr<framing::Frame>* frames, const char* encoded,
                                              const std::size_t* encodedEnds, std::size_t count) {
  // Encoded frames that follow each other are checked one by one and appended in one go.
  std::size_t encodedAt = 0;  // where the next encoded frame starts
  std::size_t runAt = 0;      // encoded frames from here to encodedAt are checked, not appended yet
  for (std::size_t i = 0; i < count; ++i) {
    const std::unique_ptr<framing::Frame> frame = frames != nullptr ? std::move(frames[i]) : nullptr;
    FrameHeader header;
    std::size_t frameBytes;
    if (frame) {
      if (runAt < encodedAt) privateAppendEncoded(encoded + runAt, encodedAt - runAt);
      runAt = encodedAt;
      header = frame->header();
      frameBytes = headerSize + header.labelLength + header.tagLength + header.dataLength;
    } else {
      frameBytes = encodedEnds[i] - encodedAt;
    }
    if (queuedBytes_ > 0 && queuedBytes_ + frameBytes > writeContext_.maxPendingOutput) {
      const std::size_t waiting = queuedBytes_;
      lock.unlock();
      for (std::size_t rest = i + 1; frames != nullptr && rest < count; ++rest) frames[rest].reset();
      endConnection(protocolError(concat("Output of ", waiting, " bytes waits for the partner, beyond the limit of ",
                                         writeContext_.maxPendingOutput, " bytes: the partner does not read"),
                                  "OutputOverflow"));
      return;
    }
    if (frame) {
      privateEncode(*frame, header, frameBytes);
    } else {
      queuedBytes_ += frameBytes;
      encodedAt = encodedEnds[i];
      // Without gathering every frame is a batch of its own.
      if (!writeContext_.gatherWrites) {
        privateAppendEncoded(encoded + runAt, encodedAt - runAt);
        runAt = encodedAt;
      }
    }
  }
  if (runAt < encodedAt) privateAppendEncoded(encoded + runAt, encodedAt - runAt);
}

void FrameDemultiplexer::privateEncode(framing::Frame& frame, const FrameHeader& header, std::size_t frameBytes) {
  queuedBytes_ += frameBytes;
  if (pending_.empty() || !writeContext_.gatherWrites) privateAddBatch();
  Batch& batch = pending_.back();
  batch.size += frameBytes;
  const std::size_t at = batch.bytes.size();
  const std::size_t dataLength = header.dataLength;
  const bool copyData = dataLength < zeroCopyWriteThreshold;
  batch.bytes.resize(at + headerSize + header.labelLength + header.tagLength + (copyData ? dataLength : 0));
  char* out = batch.bytes.data() + at;
  header.encode(out);
  out += headerSize;
  // Half of the labels and tags of a message are empty: no call for them.
  if (header.labelLength > 0) std::memcpy(out, frame.label().data(), header.labelLength);
  out += header.labelLength;
  if (header.tagLength > 0) std::memcpy(out, frame.tagPart().data(), header.tagLength);
  out += header.tagLength;
  if (copyData) {
    if (dataLength > 0) std::memcpy(out, frame.dataView().data(), dataLength);
  } else {
    batch.segments.push_back(Batch::Segment{batch.bytes.size(), frame.dataBlock()});
  }
}

void FrameDemultiplexer::privateAddBatch() {
  if (!spare_.empty()) {
    spareBytes_ -= spare_.back().bytes.capacity();
    pending_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  } else {
    pending_.emplace_back();
    pending_.back().bytes.reserve(idleSpareBytes);
  }
}

void FrameDemultiplexer::beginGroup() { openGroups_.fetch_add(1); }

void FrameDemultiplexer::endGroup() { writeFrames(nullptr, 0, true); }

void FrameDemultiplexer::privateStartWrite(std::unique_lock<BriefMutex>& lock,
                                           std::vector<std::promise<bool>>&& settled, bool writer) {
  std::vector<std::promise<bool>> failed;
  boost::system::error_code failure;
  // The caller's thread writes what the socket takes at once; the rest of a batch, and batches
  // beyond a few in a row (a thread that keeps finding others' frames goes back to its own
  // work), go on asynchronously. A writer back within burstGap of the last direct write is in a
  // burst: its frames leave through an asynchronous write, behind which the next ones gather, so
  // that a stream of small messages costs one system call per batch rather than one each.
  bool direct = true;
  if (writer) {
    const auto now = std::chrono::steady_clock::now();
    direct = now - lastDirectWrite_ >= burstGap;
    if (direct) lastDirectWrite_ = now;
  }
  for (std::size_t round = 0; !inFlight_ && !pending_.empty() && !writeEnded_; ++round) {
    inFlight_.emplace(std::move(pending_.front()));
    pending_.pop_front();
    ++batchesStarted_;
    // The owner of the batch in flight alone touches outBuffers_.
    std::vector<boost::asio::const_buffer>& buffers = outBuffers_;
    buffers.clear();
    segmentPieces_.clear();
    inFlight_->appendTo(buffers, segmentPieces_);
    const std::size_t total = inFlight_->size;
    const bool tryDirect = direct && round < maxDirectBatches;
    if (tryDirect && !writer) lastDirectWrite_ = std::chrono::steady_clock::now();
    lendPieces_.clear();
    if (tryDirect && !segmentPieces_.empty() && stream_->lends()) privateChooseLent(segmentPieces_);
    lock.unlock();
    privateReleaseRead();
    boost::system::error_code error;
    const std::size_t sent = tryDirect ? privateSendDirect(lock, error) : 0;
    if (!error && sent < total) {
      privateSkipWritten(buffers, sent);
      stream_->writeAll(std::move(buffers), [self = shared_from_this()](const boost::system::error_code& e,
                                                                         std::size_t) {
        self->privateOnWritten(e);
      });
      lock.lock();
      break;
    }
    lock.lock();
    privateRetire(error ? failed : settled, !error);
    if (error) {
      failure = error;
      break;
    }
  }
  const bool idle = !inFlight_ && pending_.empty();
  const bool drained = draining_ && idle;
  if (idle) {
    privateScheduleTrim();
    if (lentBytes_.load() != 0) privateScheduleRelease();
  }
  if (settled.empty() && failed.empty() && !failure && !drained) return;
  lock.unlock();
  privateSettle(settled, true);
  privateSettle(failed, false);
  if (failure) {
    privateWriteFailed(failure);
  } else if (drained) {
    endConnection(std::nullopt);
  }
  lock.lock();
}

void FrameDemultiplexer::privateChooseLent(const std::vector<std::size_t>& segmentPieces) {
  lendSegments_.clear();
  lendEnds_.clear();
  const std::vector<boost::asio::const_buffer>& buffers = outBuffers_;
  std::size_t budget = maxLentBytes - std::min(maxLentBytes, lentBytes_.load());
  std::size_t at = 0;     // bytes of the sequence before buffers[piece]
  std::size_t piece = 0;  // the next buffer to count in `at`
  for (std::size_t i = 0; i < segmentPieces.size(); ++i) {
    const std::size_t index = segmentPieces[i];
    const std::size_t length = buffers[index].size();
    for (; piece < index; ++piece) at += buffers[piece].size();
    if (length < spliceThreshold || length > budget) continue;
    budget -= length;
    lendPieces_.push_back(index);
    lendSegments_.push_back(i);
    lendEnds_.push_back(at + length);
  }
}

std::size_t FrameDemultiplexer::privateSendDirect(std::unique_lock<BriefMutex>& lock, boost::system::error_code& error) {
  if (lendPieces_.empty()) return stream_->writeSomeNow(outBuffers_, error);
  StreamAPI::Lending lending;
  lending.pieces = lendPieces_.data();
  lending.count = lendPieces_.size();
  const std::size_t sent = stream_->writeSomeNowLending(outBuffers_, lending, error);
  if (lending.lent > 0) {
    // The segments stay in the batch until it retires; then their blocks move to the lent list.
    lock.lock();
    for (std::size_t i = 0; i < lending.lent; ++i) {
      inFlight_->segments[lendSegments_[i]].lentEnd = lending.start + lendEnds_[i];
    }
    lock.unlock();
  }
  return sent;
}

void FrameDemultiplexer::privateLend(std::uint64_t end, framing::DataBlock&& block) {
  std::vector<framing::DataBlock> late;
  std::lock_guard lock(lentMutex_);
  if (lentEnded_) {
    late.push_back(std::move(block));
    stream_->keepUntilRead(std::move(late));
    return;
  }
  lentBytes_.fetch_add(block.length);
  lent_.push_back(Lent{end, std::move(block)});
}

void FrameDemultiplexer::privateReleaseRead() {
  if (lentBytes_.load() == 0) return;
  std::uint64_t read = 0;
  if (!stream_->partnerRead(read)) return;
  boost::container::small_vector<framing::DataBlock, 8> released;
  {
    std::lock_guard lock(lentMutex_);
    while (!lent_.empty() && lent_.front().end <= read) {
      lentBytes_.fetch_sub(lent_.front().block.length);
      released.push_back(std::move(lent_.front().block));
      lent_.pop_front();
    }
  }
  // The blocks go back to their cache here, outside the lock.
}

void FrameDemultiplexer::privateScheduleRelease() {
  std::lock_guard lock(lentMutex_);
  if (releaseArmed_ || lent_.empty() || lentEnded_) return;
  if (!releaseTimer_) releaseTimer_ = std::make_unique<boost::asio::steady_timer>(stream_->pool()->ioContext());
  releaseArmed_ = true;
  releaseTimer_->expires_after(releaseDelay_);
  // As the trim's timer, the wait holds no share of the demultiplexer.
  releaseTimer_->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    if (const std::shared_ptr<FrameDemultiplexer> self = weak.lock()) self->privateOnReleaseTimer();
  });
}

void FrameDemultiplexer::privateOnReleaseTimer() {
  {
    std::lock_guard lock(lentMutex_);
    releaseArmed_ = false;
  }
  const std::size_t before = lentBytes_.load();
  privateReleaseRead();
  {
    std::lock_guard lock(lentMutex_);
    releaseDelay_ = lentBytes_.load() < before ? releaseFirstDelay : std::min(releaseDelay_ * 2, releaseLongestDelay);
  }
  bool idle = false;
  {
    std::lock_guard lock(writeMutex_);
    idle = !inFlight_ && pending_.empty();
  }
  // A write under way checks again when it completes, and arms the timer once the output is idle.
  if (idle) privateScheduleRelease();
}

void FrameDemultiplexer::privateSkipWritten(std::vector<boost::asio::const_buffer>& buffers, std::size_t bytes) {
  std::size_t first = 0;
  while (first < buffers.size() && bytes >= buffers[first].size()) {
    bytes -= buffers[first].size();
    ++first;
  }
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
  if (!buffers.empty()) buffers.front() += bytes;
}

void FrameDemultiplexer::privateRetire(std::vector<std::promise<bool>>& flushes, bool keep) {
  Batch done = std::move(*inFlight_);
  inFlight_.reset();
  queuedBytes_ -= done.size;
  for (auto& segment : done.segments) {
    if (segment.lentEnd != 0) privateLend(segment.lentEnd, std::move(segment.data));
  }
  if (flushes.empty()) {
    flushes.swap(done.flushes);
  } else {
    for (auto& promise : done.flushes) flushes.push_back(std::move(promise));
  }
  done.clear();
  const std::size_t room = done.bytes.capacity();
  if (keep && !writeEnded_ && room <= maxSpareBytes && spare_.size() < maxSpares &&
      spareBytes_ + room <= maxSpareTotalBytes) {
    spareBytes_ += room;
    spare_.push_back(std::move(done));
  }
}

void FrameDemultiplexer::privateScheduleTrim() {
  if (trimArmed_ || writeEnded_ || (spare_.size() <= idleSpares && spareBytes_ <= spare_.size() * idleSpareBytes)) return;
  // A connection that writes on keeps its room: the spares are trimmed once the output has
  // stayed idle for a whole idleTrimDelay.
  if (!trimTimer_) trimTimer_ = std::make_unique<boost::asio::steady_timer>(stream_->pool()->ioContext());
  trimArmed_ = true;
  const std::uint64_t started = batchesStarted_;
  trimTimer_->expires_after(idleTrimDelay);
  // The wait does not keep the connection alive: a connection dropped meanwhile (its timer goes
  // with it) or a pool stopped with the wait still queued must not hold it.
  trimTimer_->async_wait([weak = weak_from_this(), started](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    const std::shared_ptr<FrameDemultiplexer> self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->writeMutex_);
    self->trimArmed_ = false;
    if (self->inFlight_ || !self->pending_.empty()) return;  // the idle output arms it again
    if (self->batchesStarted_ == started) {
      self->privateTrimSpares();
    } else {
      self->privateScheduleTrim();
    }
  });
}

void FrameDemultiplexer::privateTrimSpares() {
  // The output has been idle a while: an idle connection keeps no more than idleSpares batches,
  // and a batch that grew in a burst gives its buffer back rather than keep it. Nothing is
  // allocated here.
  while (spare_.size() > idleSpares) {
    spareBytes_ -= spare_.back().bytes.capacity();
    spare_.pop_back();
  }
  for (Batch& batch : spare_) {
    if (batch.bytes.capacity() > idleSpareBytes) {
      spareBytes_ -= batch.bytes.capacity();
      Batch::Bytes().swap(batch.bytes);
    }
    if (batch.segments.capacity() > idleSpareSegments) std::vector<Batch::Segment>().swap(batch.segments);
  }
}

void FrameDemultiplexer::privateSettle(std::vector<std::promise<bool>>& flushes, bool value) {
  for (auto& promise : flushes) promise.set_value(value);
  flushes.clear();
}

void FrameDemultiplexer::privateWriteFailed(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted || ended()) {
    endConnection(std::nullopt);
  } else {
    endConnection(TransportException(concat("Writing frames failed: ", error.message()), Severity::Critical,
                                     "FrameStream::WriteFailed", 0));
  }
}

void FrameDemultiplexer::privateOnWritten(const boost::system::error_code& error) {
  privateReleaseRead();
  std::unique_lock lock(writeMutex_);
  if (!error) {
    // The completion starts the next batch whatever write groups are open, so that writers who
    // keep groups open in turn cannot hold the output back.
    std::vector<std::promise<bool>> settled;
    privateRetire(settled, true);
    privateStartWrite(lock, std::move(settled));
    return;
  }
  std::vector<std::promise<bool>> failed;
  privateRetire(failed, false);
  lock.unlock();
  privateSettle(failed, false);
  privateWriteFailed(error);
}

std::future<bool> FrameDemultiplexer::flush() {
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  std::lock_guard lock(writeMutex_);
  if (writeEnded_) {
    promise.set_value(false);
  } else if (!pending_.empty()) {
    pending_.back().flushes.push_back(std::move(promise));
  } else if (inFlight_) {
    inFlight_->flushes.push_back(std::move(promise));
  } else {
    promise.set_value(true);
  }
  return future;
}

// ---------------------------------------------------------------------------------------------
// Errors and the end

void FrameDemultiplexer::reportError(const TransportException& exception) {
  errorCount_.fetch_add(1);
  stream_->reportError(exception);
}

std::shared_future<void> FrameDemultiplexer::terminate() {
  {
    std::lock_guard lock(mutex_);
    if (terminating_ || ended_) return endedFuture_;
    terminating_ = true;
  }
  bool drained = false;
  {
    std::lock_guard lock(writeMutex_);
    // Open write groups still hold frames of their own: the last one to close ends the drain.
    drained = !inFlight_ && pending_.empty() && openGroups_.load() == 0;
    if (!drained) {
      draining_ = true;
      drainTimer_ = std::make_unique<boost::asio::steady_timer>(stream_->pool()->ioContext(),
                                                                FrameStream::drainLimit);
      drainTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) self->endConnection(std::nullopt);
      });
    }
  }
  if (drained) endConnection(std::nullopt);
  return endedFuture_;
}

void FrameDemultiplexer::endConnection(std::optional<TransportException> failure) {
  std::vector<std::shared_ptr<FrameStream>> streams;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    for (const auto& entry : domains_) {
      if (auto frameStream = entry.stream.lock()) streams.push_back(std::move(frameStream));
    }
  }
  std::vector<std::promise<bool>> dropped;
  {
    std::lock_guard lock(writeMutex_);
    writeEnded_ = true;
    for (auto& batch : pending_) {
      for (auto& promise : batch.flushes) dropped.push_back(std::move(promise));
    }
    pending_.clear();
    spare_.clear();
    spareBytes_ = 0;
    if (trimTimer_) trimTimer_->cancel();
    queuedBytes_ = inFlight_ ? inFlight_->size : 0;
    if (drainTimer_) drainTimer_->cancel();
  }
  // Blocks the partner has not read yet are handed to the byte stream before its close.
  privateReleaseRead();
  std::vector<framing::DataBlock> unread;
  {
    std::lock_guard lock(lentMutex_);
    lentEnded_ = true;
    for (auto& entry : lent_) unread.push_back(std::move(entry.block));
    lent_.clear();
    lentBytes_.store(0);
    if (releaseTimer_) releaseTimer_->cancel();
  }
  if (!unread.empty()) stream_->keepUntilRead(std::move(unread));
  if (failure) {
    logger_.log(foundation::log::level::error, "connection ended: ", *failure);
    reportError(*failure);
  }
  privateSettle(dropped, false);
  // The byte stream is closed before any frame stream learns of the end.
  stream_->close();
  for (const auto& frameStream : streams) frameStream->privateEnd();
  stream_->closeAsync([self = shared_from_this()] {
    std::call_once(self->endedSignal_, [&] { self->endedPromise_.set_value(); });
  });
}

}  // namespace foundation::vorant::carrier::stream::detail
