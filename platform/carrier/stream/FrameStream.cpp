#include "platform/carrier/stream/FrameStream.hpp"

#include "platform/carrier/stream/detail/FrameDemultiplexer.hpp"
#include "platform/core/diag/Terminate.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

namespace foundation::vorant::carrier::stream {

namespace {

// The innermost open write group of the calling thread; the others follow through `outer_`.
// Initial-exec: the library is loaded with the program, and the pointer is read for every frame.
[[gnu::tls_model("initial-exec")]] thread_local FrameStream::WriteGroup* openGroups = nullptr;

// A frame of these part sizes must fit the limits of the connection's write context.
void checkWriteLimits(const framing::FrameContext& context, std::size_t dataBytes, std::size_t tagBytes,
                      std::size_t labelBytes) {
  if (dataBytes > context.maxDataSize || tagBytes > context.maxTagSize || labelBytes > 0xffff) {
    throw std::invalid_argument("Frame exceeds the write context's limits");
  }
}

std::future<bool> readyFuture(bool value) {
  std::promise<bool> promise;
  promise.set_value(value);
  return promise.get_future();
}

std::shared_future<void> readyFuture() {
  std::promise<void> promise;
  promise.set_value();
  return promise.get_future().share();
}

}  // namespace

std::shared_ptr<FrameStream> FrameStream::create(common::DomainType domain,
                                                 const std::shared_ptr<StreamAPI>& stream,
                                                 const framing::FrameContext& readContext,
                                                 const framing::FrameContext& writeContext) {
  if (!stream) throw std::invalid_argument("FrameStream needs a byte stream");
  if (domain == common::DomainType::None) throw std::invalid_argument("FrameStream needs a domain");
  if (!readContext.isSupported() || !writeContext.isSupported()) {
    throw std::invalid_argument("Unsupported frame context");
  }
  auto demux = std::make_shared<detail::FrameDemultiplexer>(stream, readContext, writeContext);
  std::shared_ptr<FrameStream> frameStream(new FrameStream(domain, demux, true));
  demux->attach(domain, frameStream);
  return frameStream;
}

std::shared_ptr<FrameStream> FrameStream::clone(common::DomainType domain,
                                                const std::shared_ptr<FrameStream>& other) {
  if (!other || !other->demux_) throw std::invalid_argument("FrameStream::clone needs a connected frame stream");
  if (domain == common::DomainType::None) throw std::invalid_argument("FrameStream needs a domain");
  std::shared_ptr<FrameStream> frameStream(new FrameStream(domain, other->demux_, false));
  other->demux_->attach(domain, frameStream);
  return frameStream;
}

FrameStream::FrameStream(common::DomainType domain) : domain_(domain), primary_(false), ended_(true) {}

FrameStream::FrameStream(common::DomainType domain, std::shared_ptr<detail::FrameDemultiplexer> demux,
                         bool primary)
    : domain_(domain), demux_(std::move(demux)), primary_(primary) {}

FrameStream::~FrameStream() {
  if (demux_) demux_->detach(domain_, this);
}

void FrameStream::reportError(const common::TransportException& exception) {
  if (demux_) demux_->reportError(exception);
}

// The steps of every frame a group keeps: inline, so that they are not called through the
// library's symbol table.
inline FrameStream::WriteGroup* FrameStream::WriteGroup::privateOpenOn(const detail::FrameDemultiplexer* demux) {
  for (WriteGroup* group = openGroups; group != nullptr; group = group->outer_) {
    if (group->demux_.get() == demux) return group;
  }
  return nullptr;
}

FrameStream::WriteGroup::WriteGroup(const std::shared_ptr<FrameStream>& stream) {
  if (!stream || !stream->demux_ || privateOpenOn(stream->demux_.get()) != nullptr) return;
  demux_ = stream->demux_;
  holdLimit_ = demux_->groupHoldLimitBytes();
  demux_->beginGroup();
  outer_ = openGroups;
  openGroups = this;
}

FrameStream::WriteGroup::~WriteGroup() {
  if (!demux_) return;
  // Groups close in the reverse order of their making, as scopes do; any other order is
  // unlinked all the same.
  WriteGroup** link = &openGroups;
  while (*link != nullptr && *link != this) link = &(*link)->outer_;
  FOUNDATION_ASSERT(*link == this);
  *link = outer_;
  try {
    privateRelease(true);
  } catch (...) {
    // The demultiplexer has ended the connection, with its pending output: nothing to hand on.
  }
}

void FrameStream::WriteGroup::privateKeep(FramePtr&& frame) {
  const std::size_t frameBytes = frame->frameLength();
  // The encoded frames before it get their empty slots now.
  frames_.resize(encodedEnds_.size());
  frames_.push_back(std::move(frame));
  // Every slot has an end, so that an encoded frame's end is at its own slot (a frame object's
  // is not read).
  encodedEnds_.push_back(encodedSize_);
  privateKept(frameBytes);
}

inline void FrameStream::WriteGroup::privateKeepEncoded(common::DomainType domain,
                                                        const framing::FrameHeader& header, std::string_view label,
                                                        std::string_view tag, std::string_view data) {
  constexpr std::size_t headerSize = framing::FrameHeader::defaultFixedHeaderSize();
  const std::size_t frameBytes = headerSize + label.size() + tag.size() + data.size();
  char* out = frameBytes <= encodedCapacity_ - encodedSize_ ? encoded_ + encodedSize_ : privateGrowEncoded(frameBytes);
  encodedSize_ += frameBytes;
  framing::FrameHeader complete = header;
  complete.domain = static_cast<std::uint8_t>(domain);
  complete.labelLength = static_cast<std::uint16_t>(label.size());
  complete.tagLength = static_cast<std::uint32_t>(tag.size());
  complete.dataLength = static_cast<std::uint32_t>(data.size());
  complete.encode(out);
  out += headerSize;
  if (!label.empty()) std::memcpy(out, label.data(), label.size());
  out += label.size();
  if (!tag.empty()) std::memcpy(out, tag.data(), tag.size());
  out += tag.size();
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  encodedEnds_.push_back(encodedSize_);
  privateKept(frameBytes);
}

char* FrameStream::WriteGroup::privateGrowEncoded(std::size_t bytes) {
  const std::size_t capacity = std::max(2 * encodedCapacity_, encodedSize_ + bytes);
  std::unique_ptr<char[]> grown(new char[capacity]);
  std::memcpy(grown.get(), encoded_, encodedSize_);
  heap_ = std::move(grown);
  encoded_ = heap_.get();
  encodedCapacity_ = capacity;
  return encoded_ + encodedSize_;
}

inline void FrameStream::WriteGroup::privateKept(std::size_t frameBytes) {
  bytes_ += frameBytes;
  if (encodedEnds_.size() == keptFrames || bytes_ >= holdLimit_) privateRelease(false);
}

void FrameStream::writeFrame(std::unique_ptr<framing::Frame>&& frame) {
  if (!frame) throw std::invalid_argument("Null frame");
  if (!demux_) return;
  checkWriteLimits(demux_->writeContext(), frame->dataLength(), frame->tagPart().size(), frame->label().size());
  frame->setDomain(domain_);
  if (WriteGroup* group = WriteGroup::privateOpenOn(demux_.get())) {
    group->privateKeep(std::move(frame));
    return;
  }
  demux_->write(std::move(frame));
}

void FrameStream::writeFrameParts(const framing::FrameHeader& header, std::string_view label, std::string_view tag,
                                  std::string_view data) {
  WriteGroup* group = demux_ ? WriteGroup::privateOpenOn(demux_.get()) : nullptr;
  if (group == nullptr) {
    writeFrame(framing::Frame::fromWire(framing::Frame::WireParts{header, std::string(label), std::string(tag),
                                                                  framing::DataBlock::copyOf(data)},
                                        false));
    return;
  }
  checkWriteLimits(demux_->writeContext(), data.size(), tag.size(), label.size());
  group->privateKeepEncoded(domain_, header, label, tag, data);
}

void FrameStream::writeFramesParts(std::span<const FrameParts> frames) {
  WriteGroup* group = demux_ ? WriteGroup::privateOpenOn(demux_.get()) : nullptr;
  if (group == nullptr) {
    for (const FrameParts& frame : frames) writeFrameParts(frame.header, frame.label, frame.tag, frame.data);
    return;
  }
  const framing::FrameContext& context = demux_->writeContext();
  for (const FrameParts& frame : frames) {
    checkWriteLimits(context, frame.data.size(), frame.tag.size(), frame.label.size());
  }
  for (const FrameParts& frame : frames) {
    group->privateKeepEncoded(domain_, frame.header, frame.label, frame.tag, frame.data);
  }
}

void FrameStream::WriteGroup::privateRelease(bool close) {
  if (encodedEnds_.empty() && !close) return;
  bytes_ = 0;
  if (encodedSize_ == 0) {
    // Taken out first: the group may keep frames again as soon as the demultiplexer has them.
    boost::container::small_vector<FramePtr, keptFrames> frames = std::move(frames_);
    frames_.clear();
    encodedEnds_.clear();
    demux_->writeFrames(frames.data(), frames.size(), close);
    return;
  }
  // The demultiplexer reads the slots and bytes before it calls anything that could write on
  // this thread; frames kept after that follow those handed on now. Without any frame object
  // there are no slots to hand on.
  const std::size_t count = encodedEnds_.size();
  const std::size_t bytes = encodedSize_;
  if (!frames_.empty()) frames_.resize(count);
  try {
    demux_->writeFrames(frames_.empty() ? nullptr : frames_.data(), encoded_, encodedEnds_.data(), count, close);
  } catch (...) {
    // The connection has ended; what the group holds was handed on (its slots may be emptied),
    // so none of it may be handed on again when the group closes.
    frames_.clear();
    encodedEnds_.clear();
    encodedSize_ = 0;
    throw;
  }
  if (encodedEnds_.size() == count) {
    frames_.clear();
    encodedEnds_.clear();
    encodedSize_ = 0;
    return;
  }
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(std::min(count, frames_.size())));
  encodedEnds_.erase(encodedEnds_.begin(), encodedEnds_.begin() + static_cast<std::ptrdiff_t>(count));
  for (std::size_t& end : encodedEnds_) end -= bytes;
  std::memmove(encoded_, encoded_ + bytes, encodedSize_ - bytes);
  encodedSize_ -= bytes;
}

void FrameStream::privateCheckHandler(const FrameHandler& handler) const {
  if (!handler) throw std::invalid_argument("Empty FrameHandler");
  if (!demux_) throw std::logic_error("FrameStream has no connection");
}

void FrameStream::readFrame(FrameHandler&& handler) {
  privateCheckHandler(handler);
  bool wants = false;
  {
    std::unique_lock lock(mutex_);
    if (single_) throw std::logic_error("readFrame is already pending");
    single_ = std::move(handler);
    // A delivery under way serves the single read first, before its next frame.
    if (delivering_) interrupt_.store(true, std::memory_order_release);
    privateScheduleDelivery(lock);
    wants = privateWantsFramesLocked();
  }
  if (wants) demux_->wantFrames();
}

void FrameStream::readAllFrames(FrameHandler&& handler) { readAllFramesBatched(std::move(handler), {}); }

void FrameStream::readAllFramesBatched(FrameHandler&& handler, BatchEndHandler&& batchEnded) {
  privateCheckHandler(handler);
  bool wants = false;
  {
    std::unique_lock lock(mutex_);
    if (continuous_) throw std::logic_error("readAllFrames is already active");
    continuous_ = std::make_shared<ContinuousReader>(ContinuousReader{std::move(handler), std::move(batchEnded)});
    privateScheduleDelivery(lock);
    wants = privateWantsFramesLocked();
  }
  if (wants) demux_->wantFrames();
}

std::future<bool> FrameStream::flush() {
  if (!demux_) return readyFuture(false);
  if (WriteGroup* group = WriteGroup::privateOpenOn(demux_.get())) group->privateRelease(false);
  return demux_->flush();
}

std::shared_future<void> FrameStream::terminate() {
  if (!demux_) return readyFuture();
  if (primary_) {
    {
      std::lock_guard lock(mutex_);
      terminated_ = true;
    }
    return demux_->terminate();
  }
  {
    std::unique_lock lock(mutex_);
    if (terminated_) return terminatedFuture_;
    terminated_ = true;
    ended_ = true;
    privateClearInbox();
    // A delivery under way drops the frames it has taken, before its next frame.
    if (delivering_) interrupt_.store(true, std::memory_order_release);
    privateScheduleDelivery(lock);
    terminatedFuture_ = readyFuture();
  }
  demux_->detach(domain_, this);
  std::lock_guard lock(mutex_);
  return terminatedFuture_;
}

std::uint64_t FrameStream::errorCount() const { return demux_ ? demux_->errorCount() : 0; }

bool FrameStream::isReadingContinuously() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(continuous_);
}

std::shared_ptr<StreamAPI> FrameStream::streamAPI() const {
  return demux_ ? demux_->stream() : std::shared_ptr<StreamAPI>();
}

std::uint64_t FrameStream::droppedFrameCount() const { return demux_ ? demux_->droppedFrameCount() : 0; }

const framing::FrameContext& FrameStream::readContext() const {
  static const framing::FrameContext unconnected;
  return demux_ ? demux_->readContext() : unconnected;
}

const framing::FrameContext& FrameStream::writeContext() const {
  static const framing::FrameContext unconnected;
  return demux_ ? demux_->writeContext() : unconnected;
}

// ---------------------------------------------------------------------------------------------
// Delivery

bool FrameStream::privateDeliver(std::vector<FramePtr>& frames) {
  std::lock_guard lock(mutex_);
  // A terminated clone takes its frames only to drop them.
  const bool keep = !(terminated_ && !primary_);
  for (auto& frame : frames) {
    if (!frame || frame->domain() != domain_) continue;
    if (keep) {
      inboxBytes_ += frame->frameLength();
      inbox_.push_back(std::move(frame));
    } else {
      frame.reset();
    }
  }
  return privateClaimDeliveryLocked();
}

bool FrameStream::privateDeliverAll(std::vector<FramePtr>& frames, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (terminated_ && !primary_) {
    // A terminated clone takes its frames only to drop them.
    frames.clear();
  } else if (inbox_.empty()) {
    inbox_.swap(frames);
    inboxHead_ = 0;
    inboxBytes_ += bytes;
  } else {
    inbox_.insert(inbox_.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
    inboxBytes_ += bytes;
  }
  return privateClaimDeliveryLocked();
}

bool FrameStream::privateClaimDeliveryLocked() {
  // The caller, on the thread that read the frames, runs the delivery job itself.
  if (!privateDeliveryDueLocked()) return false;
  delivering_ = true;
  return true;
}

void FrameStream::privateEnd() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  privateScheduleDelivery(lock);
}

bool FrameStream::privateWantsFrames() const {
  std::lock_guard lock(mutex_);
  return privateWantsFramesLocked();
}

bool FrameStream::privateWantsFramesLocked() const {
  return !ended_ && inboxBytes_ < readAheadLimit && (single_ || continuous_);
}

bool FrameStream::privateQueueEmptyLocked() const { return !batchPending_ && inboxHead_ == inbox_.size(); }

void FrameStream::privateClearInbox() {
  inbox_.clear();
  inboxHead_ = 0;
  inboxBytes_ = 0;
  if (!delivering_) privateClearBatch();
}

void FrameStream::privateClearBatch() {
  batch_.clear();
  batchHead_ = 0;
  batchPending_ = false;
}

void FrameStream::privateReleaseIdleCapacity() {
  if (inboxHead_ == inbox_.size() && inbox_.capacity() > keptQueueCapacity) {
    std::vector<FramePtr>().swap(inbox_);
    inboxHead_ = 0;
  }
  if (!batchPending_ && batch_.capacity() > keptQueueCapacity) std::vector<FramePtr>().swap(batch_);
}

FrameStream::FramePtr FrameStream::privateTakeFrontLocked() {
  if (batchPending_) {
    FramePtr frame = std::move(batch_[batchHead_++]);
    if (batchHead_ == batch_.size()) privateClearBatch();
    return frame;
  }
  FramePtr frame = std::move(inbox_[inboxHead_++]);
  inboxBytes_ -= frame->frameLength();
  if (inboxHead_ == inbox_.size()) {
    inbox_.clear();
    inboxHead_ = 0;
  }
  return frame;
}

bool FrameStream::privateDeliveryDueLocked() const {
  return !delivering_ && (single_ || continuous_) && (!privateQueueEmptyLocked() || ended_);
}

void FrameStream::privateScheduleDelivery(std::unique_lock<std::mutex>&) {
  if (!privateDeliveryDueLocked()) return;
  delivering_ = true;
  demux_->stream()->pool()->post([self = shared_from_this()] { self->privateDeliverLoop(); });
}

// The one delivery job of the stream. A single read takes one frame under the lock. The
// continuous handler takes every waiting frame at once (the batch): the lock is released for the
// whole batch, and the connection reads on meanwhile; a single read or the terminate of a clone
// arriving meanwhile interrupts the batch before its next frame.
void FrameStream::privateDeliverLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    interrupt_.store(false, std::memory_order_relaxed);
    if (terminated_ && !primary_ && batchPending_) privateClearBatch();
    if (!privateQueueEmptyLocked() && single_) {
      FramePtr frame = privateTakeFrontLocked();
      FrameHandler handler = std::move(single_);
      single_ = nullptr;
      lock.unlock();
      handler(std::move(frame), false);
      lock.lock();
    } else if (!privateQueueEmptyLocked() && continuous_) {
      if (!batchPending_) {
        batch_.swap(inbox_);
        batchHead_ = inboxHead_;
        inboxHead_ = 0;
        inboxBytes_ = 0;
        batchPending_ = true;
      }
      std::shared_ptr<ContinuousReader> reader = continuous_;
      const bool wants = privateWantsFramesLocked();
      lock.unlock();
      if (wants) demux_->wantFrames();
      const std::size_t runStart = batchHead_;
      while (batchHead_ < batch_.size() && !interrupt_.load(std::memory_order_acquire)) {
        FramePtr frame = std::move(batch_[batchHead_++]);
        reader->frames(std::move(frame), false);
      }
      // The run ends here, also when interrupted: a single read or the end may be served next.
      if (reader->batchEnded && batchHead_ != runStart) reader->batchEnded();
      lock.lock();
      if (batchHead_ == batch_.size()) privateClearBatch();
    } else if (privateQueueEmptyLocked() && ended_ && (single_ || continuous_)) {
      FrameHandler single = std::move(single_);
      single_ = nullptr;
      std::shared_ptr<ContinuousReader> continuous = std::move(continuous_);
      continuous_.reset();
      lock.unlock();
      if (single) single(nullptr, true);
      if (continuous) continuous->frames(nullptr, true);
      lock.lock();
    } else {
      break;
    }
  }
  delivering_ = false;
  privateReleaseIdleCapacity();
  const bool wants = privateWantsFramesLocked();
  lock.unlock();
  if (wants) demux_->wantFrames();
}

}  // namespace foundation::vorant::carrier::stream
