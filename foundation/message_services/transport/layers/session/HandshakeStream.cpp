#include "foundation/message_services/transport/layers/session/HandshakeStream.hpp"

#include "platform/core/diag/Terminate.hpp"

#include <boost/asio/error.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace foundation::msg_svc::transport::layers::session {

std::shared_ptr<HandshakeStream> HandshakeStream::create(std::shared_ptr<StreamAPI> stream, int watchedDescriptor) {
  if (!stream) {
    if (watchedDescriptor >= 0) ::close(watchedDescriptor);
    throw std::invalid_argument("HandshakeStream needs a byte stream");
  }
  return std::shared_ptr<HandshakeStream>(new HandshakeStream(std::move(stream), watchedDescriptor));
}

HandshakeStream::HandshakeStream(std::shared_ptr<StreamAPI> stream, int watchedDescriptor)
    : stream_(std::move(stream)), watched_(watchedDescriptor), closed_(closedPromise_.get_future().share()) {}

HandshakeStream::~HandshakeStream() {
  privateCloseDescriptor();
  // A close whose end this stream did not see (its pool stopped under it): nothing of this stream
  // runs any more, so it is complete as far as a waiter for its future can tell.
  if (!closeSignalled_) closedPromise_.set_value();
}

void HandshakeStream::privateCloseDescriptor() {
  if (watched_ < 0) return;
  ::close(watched_);
  watched_ = -1;
}

bool HandshakeStream::runHeldRead() {
  if (released_.load(std::memory_order_acquire)) return false;
  Kept kept;
  {
    std::lock_guard lock(mutex_);
    if (!kept_) return false;
    kept = std::move(*kept_);
    kept_.reset();
    running_ = true;
  }
  bool ran = false;
  // Afterwards, however the read went: nothing read leaves the read kept, unless a close came
  // meanwhile; a close waiting for this read may complete.
  const auto settle = [&] {
    IoHandler fail;
    std::vector<std::function<void()>> waiters;
    bool signal = false;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      if (!ran) {
        FOUNDATION_ASSERT(!kept_);
        kept_ = std::move(kept);
      }
      // The read kept now (this one, or the next one its handler asked for) after a close.
      if (closing_ && kept_) {
        fail = std::move(kept_->handler);
        kept_.reset();
      }
      signal = privateCloseCompleteLocked(waiters);
    }
    if (fail) privateFailLater(std::move(fail));
    if (signal) privateSignalClosed(std::move(waiters));
  };
  try {
    std::size_t bytes = 0;
    boost::system::error_code error;
    ran = stream_->readSomeNow(kept.target, bytes, error);
    // The read's completion, here: it may keep the next read (readSomeLater) before it returns.
    if (ran) std::exchange(kept.handler, nullptr)(error, bytes);
  } catch (...) {
    ran = true;  // the handler was taken
    settle();
    throw;
  }
  settle();
  return ran;
}

bool HandshakeStream::runHeldReadsUntil(const std::function<bool()>& done,
                                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (runHeldRead()) continue;
    {
      std::lock_guard lock(mutex_);
      if (!kept_ || closing_) return false;
    }
    if (watched_ < 0 || released_.load(std::memory_order_acquire)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    // Rounded up, so that a wait never ends just before the deadline and spins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd watch{watched_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return false;
  }
}

void HandshakeStream::release() {
  std::optional<Kept> kept;
  {
    std::lock_guard lock(mutex_);
    if (released_.load(std::memory_order_relaxed)) return;
    FOUNDATION_ASSERT(!running_);
    released_.store(true, std::memory_order_release);
    kept.swap(kept_);
  }
  privateCloseDescriptor();
  // A close below fails it as it fails any read started after the close.
  if (kept) stream_->readSomeLater(kept->target, std::move(kept->handler));
}

void HandshakeStream::readSomeLater(boost::asio::mutable_buffer target, IoHandler&& handler) {
  if (!released_.load(std::memory_order_acquire)) {
    std::unique_lock lock(mutex_);
    if (!released_.load(std::memory_order_relaxed)) {
      if (closing_) {
        lock.unlock();
        privateFailLater(std::move(handler));
        return;
      }
      // The byte stream's rule: one direct read at a time.
      FOUNDATION_ASSERT(!kept_);
      kept_.emplace(Kept{target, std::move(handler)});
      return;
    }
  }
  stream_->readSomeLater(target, std::move(handler));
}

void HandshakeStream::privateFailLater(IoHandler&& handler) {
  stream_->pool()->post(
      [handler = std::move(handler)] { handler(boost::asio::error::operation_aborted, 0); });
}

std::shared_future<void> HandshakeStream::close() {
  std::optional<Kept> kept;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return closed_;
    if (released_.load(std::memory_order_relaxed)) return stream_->close();
    closing_ = true;
    if (!running_) kept.swap(kept_);
  }
  if (kept) privateFailLater(std::move(kept->handler));
  privateAfterCloseBelow({});
  return closed_;
}

void HandshakeStream::closeAsync(std::function<void()>&& handler) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_ && released_.load(std::memory_order_relaxed)) {
      // Never closed while held: the stream below is the whole story.
      stream_->closeAsync(std::move(handler));
      return;
    }
  }
  close();
  privateAfterCloseBelow(std::move(handler));
}

// The waiter is held by the close below (and so by the pool) until that close is complete, and
// it holds this stream only weakly: a pool stopped under the close destroys it with what it
// holds, and no waiter kept here can keep alive what keeps this stream alive. Once the close
// below is complete, only a kept read still running on the handshake's thread can hold it here,
// and that thread's `settle` hands it on.
void HandshakeStream::privateAfterCloseBelow(std::function<void()>&& handler) {
  stream_->closeAsync([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    if (const auto self = weak.lock()) {
      std::vector<std::function<void()>> waiters;
      bool signal = false;
      {
        std::lock_guard lock(self->mutex_);
        self->belowClosed_ = true;
        signal = self->privateCloseCompleteLocked(waiters);
        if (!self->closeSignalled_ && handler) {
          self->closeWaiters_.push_back(std::move(handler));
          return;
        }
      }
      if (signal) self->privateSignalClosed(std::move(waiters));
    }
    if (handler) handler();
  });
}

bool HandshakeStream::privateCloseCompleteLocked(std::vector<std::function<void()>>& waiters) {
  if (!closing_ || !belowClosed_ || running_ || closeSignalled_) return false;
  closeSignalled_ = true;
  waiters.swap(closeWaiters_);
  return true;
}

void HandshakeStream::privateSignalClosed(std::vector<std::function<void()>>&& waiters) {
  closedPromise_.set_value();
  for (auto& waiter : waiters) stream_->pool()->post(std::move(waiter));
}

void HandshakeStream::read(BufferList&& buffers, ReadHandler&& handler) { stream_->read(std::move(buffers), std::move(handler)); }

void HandshakeStream::write(BufferList&& buffers, IoHandler&& handler) {
  stream_->write(std::move(buffers), std::move(handler));
}

void HandshakeStream::readSome(boost::asio::mutable_buffer target, IoHandler&& handler) {
  stream_->readSome(target, std::move(handler));
}

void HandshakeStream::readFull(boost::asio::mutable_buffer target, IoHandler&& handler) {
  stream_->readFull(target, std::move(handler));
}

bool HandshakeStream::readSomeNow(boost::asio::mutable_buffer target, std::size_t& bytes,
                                  boost::system::error_code& error) {
  return stream_->readSomeNow(target, bytes, error);
}

void HandshakeStream::writeAll(std::vector<boost::asio::const_buffer>&& source, IoHandler&& handler) {
  stream_->writeAll(std::move(source), std::move(handler));
}

std::size_t HandshakeStream::writeSomeNow(const std::vector<boost::asio::const_buffer>& source,
                                          boost::system::error_code& error) {
  return stream_->writeSomeNow(source, error);
}

bool HandshakeStream::lends() const { return stream_->lends(); }

std::size_t HandshakeStream::writeSomeNowLending(const std::vector<boost::asio::const_buffer>& source,
                                                 Lending& lending, boost::system::error_code& error) {
  return stream_->writeSomeNowLending(source, lending, error);
}

bool HandshakeStream::partnerRead(std::uint64_t& bytes) { return stream_->partnerRead(bytes); }

void HandshakeStream::keepUntilRead(std::vector<foundation::vorant::carrier::framing::DataBlock>&& blocks) {
  stream_->keepUntilRead(std::move(blocks));
}

void HandshakeStream::setErrorHandler(ErrorHandler&& handler) { stream_->setErrorHandler(std::move(handler)); }

void HandshakeStream::reportError(const foundation::vorant::common::TransportException& exception) {
  stream_->reportError(exception);
}

bool HandshakeStream::isOpen() const { return stream_->isOpen(); }

const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& HandshakeStream::pool() const {
  return stream_->pool();
}

}  // namespace foundation::msg_svc::transport::layers::session
