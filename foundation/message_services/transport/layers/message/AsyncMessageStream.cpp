/*
 * Assembles the frames of a connection into whole messages and hands them to readers; in the other
 * direction it passes frames and closed messages to the frame stream beneath. Incoming frames go
 * through privateHandleFrame to privateAppend, which files them by stream ID until an end frame
 * completes a message, and then to privateDispatchMessageAndContinue. One-shot readers are served
 * first, in the order they asked, and the continuous reader gets the rest. The reader fields
 * change under mutex_, while the unfinished messages and the state of the current run are used
 * without it, so frames must be handled one at a time.
 */
#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"

#include "platform/carrier/framing/StartMessage.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/log/ScopeTrace.hpp"

#include <stdexcept>
#include <utility>

namespace foundation::msg_svc::transport::layers::message {

namespace framing = foundation::vorant::carrier::framing;
namespace common = foundation::vorant::common;
namespace level = foundation::log::level;

std::shared_ptr<AsyncMessageStream> AsyncMessageStream::create(const std::shared_ptr<StreamAPI>& stream,
                                                               const FrameContext& readContext,
                                                               const FrameContext& writeContext) {
  // A shared_ptr must own the object before privateInit runs: weak_from_this yields an empty
  // pointer until then, and every later self_.lock() would fail its assertion.
  std::shared_ptr<AsyncMessageStream> self(new AsyncMessageStream());
  self->privateInit(stream, readContext, writeContext);
  return self;
}

AsyncMessageStream::AsyncMessageStream()
    : logger_("foundation::msg_svc::transport::layers::message::AsyncMessageStream") {}

AsyncMessageStream::~AsyncMessageStream() = default;

void AsyncMessageStream::privateInit(const std::shared_ptr<StreamAPI>& stream,
                                     const FrameContext& readContext, const FrameContext& writeContext) {
  self_ = weak_from_this();
  frameStream_ = FrameStream::create(common::DomainType::Message, stream, readContext, writeContext);
}

void AsyncMessageStream::reportError(const TransportException& exception) {
  frameStream_->reportError(exception);
}

void AsyncMessageStream::writeFrame(FramePtr&& frame) {
  if (!frame) throw std::invalid_argument("Null frame");
  frame->setMessageID(writingMessageID());
  frameStream_->writeFrame(std::move(frame));
}

void AsyncMessageStream::writeFrameParts(FrameType type, std::uint32_t streamID, std::uint64_t index,
                                         std::string_view label, std::string_view tag, std::string_view data) {
  frameStream_->writeFrameParts(partsHeader(type, streamID, index), label, tag, data);
}

// Takes only a closed message that still has all its frames. The frames go out as they are,
// without the new message ID that writeFrame would set.
void AsyncMessageStream::writeMessage(MessagePtr&& message) {
  if (!message || !message->isClosed()) throw std::invalid_argument("Message must be closed.");
  const std::uint64_t size = message->size();
  // All frames are checked before the first is written. If frame 2 of 4 was missing and found only
  // while writing, frames 0 and 1 would already be with the frame stream as a message without an
  // end.
  for (std::uint64_t i = 0; i < size; ++i) {
    if (!message->frame(i)) throw std::invalid_argument("Message has moved-out frames");
  }
  logger_.log(level::trace, "writeMessage: sID = ", message->streamID(),
              " message name = ", message->messageName(), " messageID = ", message->messageID(),
              " size = ", size);
  for (std::uint64_t i = 0; i < size; ++i) frameStream_->writeFrame(std::move(message->moveFrame(i)));
  message.reset();
}

std::future<MessageStream::MessagePtr> AsyncMessageStream::readMessage() {
  // A promise cannot be copied, so the handler holds it through a shared_ptr and stays copyable
  // itself.
  auto promise = std::make_shared<std::promise<MessagePtr>>();
  std::future<MessagePtr> result = promise->get_future();
  readMessageAsync([promise](MessagePtr&& message, bool error) {
    // An ended stream shows as a null message, not as an exception from the future, so callers
    // must test the pointer.
    promise->set_value(error ? MessagePtr() : std::move(message));
  });
  return result;
}

// Only the handler that becomes the current reader starts a frame read; the dispatch of each
// message starts the read for the next in the queue. With calls A, B and C in a row, A is current,
// B and C wait, the count is 3 and one read is under way.
void AsyncMessageStream::readMessageAsync(ReadHandler&& handler) {
  if (!handler) throw std::invalid_argument("Empty ReadAsyncHandler");
  bool arm = false;
  {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      // The handler runs without the lock, so it may call this stream again.
      lock.unlock();
      handler(MessagePtr(), true);
      return;
    }
    if (!currentReader_) {
      currentReader_ = std::move(handler);
      arm = true;
    } else {
      queuedReaders_.push_back(std::move(handler));
    }
    privateCountOneShotReadersLocked();
  }
  // While continuous reading runs, it serves the current reader too; a single read beside it
  // would only split the frames between two handlers.
  if (arm && !framesContinuous_.load(std::memory_order_acquire)) privateReadOneFrame();
}

void AsyncMessageStream::readAllMessages(ReadHandler&& handler) { readAllMessagesBatched(std::move(handler), {}); }

// The cancelled state is tested before the duplicate, so a call after the end gets the error
// callback, not the logic_error. While the stream runs, a second continuous reader is refused and
// the first stays in place.
void AsyncMessageStream::readAllMessagesBatched(ReadHandler&& handler, BatchEndHandler&& batchEnded) {
  if (!handler) throw std::invalid_argument("Empty ReadAsyncHandler");
  std::unique_lock lock(mutex_);
  if (cancelled_) {
    lock.unlock();
    handler(MessagePtr(), true);
    return;
  }
  if (continuousReader_) throw std::logic_error("readAllMessages is already active");
  continuousReader_ = std::make_shared<ContinuousReader>(ContinuousReader{std::move(handler), std::move(batchEnded)});
  // With a current reader, a read is under way already; its dispatch starts continuous reading
  // once the one-shot readers are served.
  if (!currentReader_ && !framesContinuous_.load(std::memory_order_relaxed)) {
    privateReadAllFrames();
  }
}

std::future<bool> AsyncMessageStream::flush() { return frameStream_->flush(); }

// Ends in two steps. Queued readers fail at once and new ones are refused, but the current and the
// continuous reader stay, so that messages still arriving reach them. They fail once the frame
// stream has ended.
std::shared_future<void> AsyncMessageStream::terminate() {
  privateCancel(false);
  std::shared_future<void> ended = frameStream_->terminate();
  std::shared_ptr<AsyncMessageStream> self = self_.lock();
  FOUNDATION_ASSERT(self);
  // Deferred work runs in the thread that first calls get or wait on the future. A timed wait only
  // reports that it is deferred and does not run the last cancel.
  return std::async(std::launch::deferred,
                    [self, ended] {
                      ended.get();
                      self->privateCancel(true);
                    })
      .share();
}

std::uint64_t AsyncMessageStream::errorCount() const { return frameStream_->errorCount(); }

void AsyncMessageStream::privateReadOneFrame() {
  std::shared_ptr<AsyncMessageStream> self = self_.lock();
  FOUNDATION_ASSERT(self);
  // The handler's share keeps this object alive until the frame or the error has arrived.
  frameStream_->readFrame([self](FramePtr&& frame, bool error) {
    self->privateHandleFrame(std::move(frame), error, false);
  });
}

// Both callers hold mutex_ and have found the flag unset, so continuous reading is started once.
void AsyncMessageStream::privateReadAllFrames() {
  // Continuous reading lasts until the frame stream ends, which cancels this stream: the flag is
  // never cleared.
  framesContinuous_.store(true, std::memory_order_release);
  std::shared_ptr<AsyncMessageStream> self = self_.lock();
  FOUNDATION_ASSERT(self);
  frameStream_->readAllFramesBatched(getReadAllHandler(), [self] { self->privateEndRun(); });
}

AsyncMessageStream::FrameStream::FrameHandler AsyncMessageStream::getReadAllHandler() {
  std::shared_ptr<AsyncMessageStream> self = self_.lock();
  FOUNDATION_ASSERT(self);
  return [self](FramePtr&& frame, bool error) { self->privateHandleFrame(std::move(frame), error, true); };
}

void AsyncMessageStream::privateHandleFrame(FramePtr&& frame, bool error, bool continuous) {
  if (error) {
    privateEndRun();
    deliveringReader_.reset();
    privateCancel(true);
    return;
  }
  if (ended_) return;  // the connection is ending; nothing more is assembled
  MessagePtr message = privateAppend(std::move(frame));
  // privateAppend may itself have ended the connection over a limit; without this second test a
  // single read would be started again on the ending stream.
  if (ended_) return;
  if (message) {
    privateDispatchMessageAndContinue(std::move(message));
    // A single frame read has no run of frames around it: its message is a run of its own.
    if (!continuous) privateEndRun();
  } else if (!continuous) {
    // The continuous frame handler runs only while continuous reading is active (the frame stream
    // keeps it until it calls it with the end), so it has nothing to arm.
    privateReadOneFrame();
  }
}

// Searches the fixed slots first, then the overflow map. A slot is in use exactly while it holds a
// message; the stream ID of a free slot is stale and must not be compared alone.
AsyncMessageStream::PendingMessage* AsyncMessageStream::privateFindPending(std::uint32_t streamID) {
  for (PendingSlot& slot : pendingSlots_) {
    if (slot.pending.message && slot.streamID == streamID) return &slot.pending;
  }
  if (pendingOverflow_.empty()) return nullptr;
  const auto found = pendingOverflow_.find(streamID);
  return found == pendingOverflow_.end() ? nullptr : &found->second;
}

// The stream must have no entry yet: emplace would keep an old one in the map and drop the new
// message. The returned pointer stays good until the entry is removed.
AsyncMessageStream::PendingMessage* AsyncMessageStream::privateAddPending(std::uint32_t streamID,
                                                                          PendingMessage&& pending) {
  for (PendingSlot& slot : pendingSlots_) {
    if (!slot.pending.message) {
      slot.streamID = streamID;
      slot.pending = std::move(pending);
      ++pendingCount_;
      return &slot.pending;
    }
  }
  // Map entries keep their place through rehashing.
  PendingMessage* const filed = &pendingOverflow_.emplace(streamID, std::move(pending)).first->second;
  ++pendingCount_;
  return filed;
}

// The caller subtracts the entry's bytes from pendingBytes_ beforehand. The slot is found by
// address because the message may have been moved out already, which makes the slot look free to
// privateFindPending. The remembered last entry is reset, or the next frame could use a pointer to
// a removed one.
void AsyncMessageStream::privateRemovePending(std::uint32_t streamID, PendingMessage* pending) {
  --pendingCount_;
  lastPending_ = nullptr;
  for (PendingSlot& slot : pendingSlots_) {
    if (&slot.pending == pending) {
      slot.pending = PendingMessage{};
      return;
    }
  }
  pendingOverflow_.erase(streamID);
}

void AsyncMessageStream::privateClearPending() {
  lastPending_ = nullptr;
  for (PendingSlot& slot : pendingSlots_) slot.pending = PendingMessage{};
  pendingOverflow_.clear();
  pendingCount_ = 0;
  pendingBytes_ = 0;
}

// Returns a message only when its end frame arrives, otherwise null. Frames of a stream with no
// open message are dropped, so after a spoiled message the rest of it is skipped until the next
// start frame.
AsyncMessageStream::MessagePtr AsyncMessageStream::privateAppend(FramePtr&& frame) {
  const std::uint32_t sID = frame->streamID();
  if (logger_.isEnabled(level::trace)) {
    logger_.log(level::trace, "privateAppend: sID = ", sID, " fID = ", frame->index(), " type = ", frame->type(),
                " label = ", frame->label(), " domain = ", frame->domain(), " size = ", frame->frameLength());
  }
  // The frames of one message mostly come in a row: the last one's entry is tried first.
  PendingMessage* pending =
      lastPending_ != nullptr && lastPendingStreamID_ == sID ? lastPending_ : privateFindPending(sID);
  switch (frame->type()) {
    case framing::FrameType::StartMessage: {
      FOUNDATION_ASSERT(framing::frameCast<framing::StartMessage>(frame.get()) != nullptr);
      // The limit counts open messages, so a start frame that replaces its own stream's unfinished
      // message passes even when the limit is reached.
      if (pending == nullptr && pendingCount_ >= maxPendingMessages) {
        privateEndConnection(TransportException(
            "Partner keeps more than " + std::to_string(maxPendingMessages) + " messages open",
            common::Severity::Fatal, tooManyPendingMessagesErrorID, frame->messageID()));
        return {};
      }
      // The message takes the received start frame as its own.
      auto message = std::make_unique<Message>(
          std::unique_ptr<framing::StartMessage>(static_cast<framing::StartMessage*>(frame.release())));
      // The old message's bytes leave the total before its entry is overwritten: with 500 pending
      // in all and 200 of them here, 300 remain. The new entry starts at 0, as start frames are
      // not counted.
      if (pending != nullptr) {
        // An unfinished message of this stream is given up without notice.
        pendingBytes_ -= pending->bytes;
        *pending = PendingMessage{std::move(message), 0};
      } else {
        pending = privateAddPending(sID, PendingMessage{std::move(message), 0});
      }
      lastPending_ = pending;
      lastPendingStreamID_ = sID;
      return {};
    }
    case framing::FrameType::EndMessage: {
      if (pending == nullptr) return {};
      MessagePtr message = std::move(pending->message);
      pendingBytes_ -= pending->bytes;
      privateRemovePending(sID, pending);
      message->close(std::move(frame));
      return message;
    }
    default: {
      if (pending == nullptr) return {};
      lastPending_ = pending;
      lastPendingStreamID_ = sID;
      Message& message = *pending->message;
      // Keep room for the end frame that closing adds.
      if (message.size() + 1 >= maxFramesPerMessage) {
        privateEndConnection(TransportException(
            "Partner sends more than " + std::to_string(maxFramesPerMessage) + " frames in one message",
            common::Severity::Fatal, tooManyFramesErrorID, message.messageID()));
        return {};
      }
      // The length is read before the frame is moved into the message. The limit covers the
      // unfinished messages of all streams together: were it 1000 with 900 pending, a frame of 100
      // would fit and one of 101 would end the connection.
      const std::size_t bytes = frame->frameLength();
      if (pendingBytes_ + bytes > maxPendingBytes) {
        privateEndConnection(TransportException(
            "Partner keeps more than " + std::to_string(maxPendingBytes) + " bytes in unfinished messages",
            common::Severity::Fatal, tooManyPendingBytesErrorID, message.messageID()));
        return {};
      }
      try {
        // Bytes are added only after append has succeeded, so when it throws, the entry's count
        // holds just the earlier frames and the subtraction below is exact.
        message.append(std::move(frame));
        pending->bytes += bytes;
        pendingBytes_ += bytes;
      } catch (const TransportException& e) {
        // A frame out of sequence spoils its message only: drop it and read on.
        pendingBytes_ -= pending->bytes;
        privateRemovePending(sID, pending);
        reportError(e);
      }
      return {};
    }
  }
}

void AsyncMessageStream::privateDispatchMessageAndContinue(MessagePtr&& message) {
  if (logger_.isEnabled(level::trace)) {
    logger_.log(level::trace, "privateDispatchMessageAndContinue: sID = ", message->streamID(),
                " message name = ", message->messageName(), " messageID = ", message->messageID(),
                " size = ", message->size());
  }
  // The usual case, continuous reading with no one-shot reader waiting, takes neither the lock
  // nor a share of the continuous reader: the frame handlers keep their own share of it.
  if (deliveringReader_) {
    // Another thread may have failed the readers while this side still holds its share of the
    // continuous reader; the flag stops deliveries after the error callback.
    if (readersEnded_.load(std::memory_order_acquire)) {
      privateEndRun();
      deliveringReader_.reset();
      return;  // the readers were failed: the message is destroyed
    }
    if (oneShotReaders_.load(std::memory_order_acquire) == 0) {
      runOpen_ = true;
      deliveringReader_->messages(std::move(message), false);
      return;
    }
  }
  // Whatever this message's reader, the messages the continuous reader was given before it are
  // passed on first.
  privateEndRun();
  ReadHandler receiver;
  bool continuous = false;
  bool readOn = false;
  {
    std::lock_guard lock(mutex_);
    if (currentReader_) {
      receiver = std::exchange(currentReader_, nullptr);
    } else if (!continuousReader_) {
      return;  // nobody waits for it: the message is destroyed
    }
    // Handlers are queued only while there is a current reader. An empty receiver therefore means
    // an empty queue, and the message goes to the continuous reader.
    if (!queuedReaders_.empty()) {
      currentReader_ = std::move(queuedReaders_.front());
      queuedReaders_.pop_front();
      readOn = true;
    } else if (continuousReader_) {
      if (!receiver) {
        continuous = true;
        if (deliveringReader_ != continuousReader_) deliveringReader_ = continuousReader_;
      }
      if (!framesContinuous_.load(std::memory_order_relaxed)) privateReadAllFrames();
    }
    privateCountOneShotReadersLocked();
  }
  if (readOn && !framesContinuous_.load(std::memory_order_acquire)) privateReadOneFrame();
  if (continuous) {
    runOpen_ = true;
    deliveringReader_->messages(std::move(message), false);
  } else {
    receiver(std::move(message), false);
  }
}

// Closes a run with one batchEnded call: three messages delivered in a row give one call, and a
// further call here without a new message does nothing.
void AsyncMessageStream::privateEndRun() {
  if (!runOpen_) return;
  runOpen_ = false;
  if (deliveringReader_ && deliveringReader_->batchEnded) deliveringReader_->batchEnded();
}

// Call with mutex_ held after each change to the current reader or the queue. Dispatch reads the
// count without the lock, and a stale 0 would send a one-shot reader's message to the continuous
// reader.
void AsyncMessageStream::privateCountOneShotReadersLocked() {
  oneShotReaders_.store((currentReader_ ? 1 : 0) + queuedReaders_.size(), std::memory_order_release);
}

// Handlers are taken out under the lock and called after it is released, so they may use the
// stream again, and a repeated cancel finds none to call twice.
void AsyncMessageStream::privateCancel(bool all) {
  foundation::log::ScopeTrace scope(logger_, "privateCancel");
  std::deque<ReadHandler> queued;
  ReadHandler current;
  std::shared_ptr<ContinuousReader> continuous;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (all) {
      current = std::exchange(currentReader_, nullptr);
      continuous = std::exchange(continuousReader_, nullptr);
      readersEnded_.store(true, std::memory_order_release);
    }
    queued.swap(queuedReaders_);
    privateCountOneShotReadersLocked();
  }
  for (ReadHandler& reader : queued) reader(MessagePtr(), true);
  if (current) current(MessagePtr(), true);
  if (continuous) continuous->messages(MessagePtr(), true);
}

// The run is closed while deliveringReader_ is still set, since batchEnded is reached through it.
// Clearing the pending messages invalidates the caller's entry pointers and message references, so
// callers build the exception first and return right after.
void AsyncMessageStream::privateEndConnection(const TransportException& exception) {
  ended_ = true;
  privateEndRun();
  deliveringReader_.reset();
  privateClearPending();
  logger_.log(level::error, "privateEndConnection: ", exception.what());
  reportError(exception);
  frameStream_->terminate();
  privateCancel(true);
}

}  // namespace foundation::msg_svc::transport::layers::message
