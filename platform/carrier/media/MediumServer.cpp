/*
 * Runs the accept loop of a listening socket on the pool's threads and ends it with exactly one
 * final handler call. Each completed accept starts the next one before its own handler runs, so
 * handler calls may overlap; a count of running calls holds the final one back. The loop ends
 * through a stop or a lasting socket failure, and whichever thread then finds it ended with no
 * handler running delivers the final call, cleans up and makes the stop future ready. The mutex
 * guards the state and is released around handler calls.
 */
#include "platform/carrier/media/MediumServer.hpp"

#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/log/LogLevel.hpp"

#include <stdexcept>

namespace foundation::vorant::carrier::media {

namespace asio = boost::asio;
namespace level = foundation::log::level;

namespace {

template <class Medium>
constexpr const char* channelOf() {
  if constexpr (std::is_same_v<Medium, TcpSocket>) {
    return "foundation::vorant::carrier::media::TcpSocket::Server";
  } else {
    return "foundation::vorant::carrier::media::NamedPipe::Server";
  }
}

// Accept failures after which the listening socket is still good: a connection that died in the
// queue, or a lack of descriptors or memory that may pass.
bool isTransient(const boost::system::error_code& error) {
  // These errors would come back on every attempt. Any other, such as running out of descriptors,
  // counts as passing.
  return error != asio::error::bad_descriptor && error != asio::error::invalid_argument &&
         error != asio::error::not_socket && error != asio::error::operation_not_supported &&
         error != asio::error::access_denied;
}

// These concern one connection or one interrupted call, so a new accept may succeed immediately.
// Other transient errors would probably repeat at once and keep a thread spinning, hence the timer
// in privateRetryLater.
bool retryAtOnce(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::interrupted ||
         error == asio::error::try_again || error == asio::error::would_block;
}

}  // namespace

template <class Medium>
std::shared_ptr<MediumServer<Medium>> MediumServer<Medium>::create(
    const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, const common::EndpointOptions& options) {
  FOUNDATION_ASSERT(static_cast<bool>(pool));
  return std::shared_ptr<MediumServer>(new MediumServer(pool, options));
}

template <class Medium>
MediumServer<Medium>::MediumServer(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                   const common::EndpointOptions& options)
    : pool_(pool),
      acceptor_(pool->ioContext()),
      retryTimer_(pool->ioContext()),
      endPoint_(options.endPoint()),
      logger_(channelOf<Medium>()),
      stoppedFuture_(stopped_.get_future().share()) {
  // May throw, in which case no server exists and the destructor does not run. It also fills in
  // endPoint_, which nothing writes afterwards, so endPoint() needs no lock.
  cleanup_ = Medium::openAcceptor(acceptor_, options, endPoint_);
  logger_.log(level::trace, "MediumServer::create: listening on ", endPoint_.toNarrowString());
}

template <class Medium>
MediumServer<Medium>::~MediumServer() {
  // No handler is pending (each would hold this object), so nothing else touches the acceptor.
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (cleanup_) cleanup_();
}

template <class Medium>
void MediumServer<Medium>::setAcceptHandler(AcceptHandler handler) {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) throw std::logic_error("Accept handler must be set before the server starts");
  handler_ = std::move(handler);
}

template <class Medium>
void MediumServer<Medium>::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) return;
  // Checked before started_ is set, so that after this exception a handler can still be installed
  // and start called again.
  if (!handler_) throw std::logic_error("Server has no accept handler");
  started_ = true;
  privateAccept();
}

template <class Medium>
std::shared_future<void> MediumServer<Medium>::stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return stoppedFuture_;
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);  // a pending accept completes with operation_aborted
  // A retry wait in progress completes with an error, and its handler then ends the loop. If the
  // timer had already expired, that handler sees stopping_ instead.
  retryTimer_.cancel();
  // Without a start there is no accept or timer whose completion could end the loop, so it is
  // marked ended here. The final call is posted because privateFinishIfDone locks mutex_, which is
  // held here.
  if (!started_) {
    loopEnded_ = true;
    endReason_ = asio::error::operation_aborted;
    pool_->post([self = this->shared_from_this()] { self->privateFinishIfDone(); });
  }
  return stoppedFuture_;
}

// Under mutex_.
template <class Medium>
void MediumServer<Medium>::privateAccept() {
  // The captured pointer keeps the server alive until this accept completes.
  acceptor_.async_accept([self = this->shared_from_this()](const boost::system::error_code& error,
                                                          typename Protocol::socket socket) {
    self->privateOnAccept(error, std::move(socket));
  });
}

template <class Medium>
void MediumServer<Medium>::privateOnAccept(const boost::system::error_code& error, typename Protocol::socket socket) {
  std::unique_lock lock(mutex_);
  // A connection accepted just before the stop also ends here: its socket closes when the
  // parameter is destroyed, and the handler never sees it.
  if (stopping_ || error == asio::error::operation_aborted) {
    privateEndLoop(lock, asio::error::operation_aborted);
    return;
  }
  if (error) {
    if (!isTransient(error)) {
      logger_.log(level::error, "MediumServer::privateOnAccept: accepting on ", endPoint_.toNarrowString(),
                  " failed: ", error.message());
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      privateEndLoop(lock, error);
      return;
    }
    logger_.log(level::warning, "MediumServer::privateOnAccept: accept on ", endPoint_.toNarrowString(),
                " failed, retrying: ", error.message());
    if (retryAtOnce(error)) {
      privateAccept();
    } else {
      privateRetryLater();
    }
    return;
  }
  // The next accept is under way before the handler runs, which may block its thread.
  privateAccept();
  // Counted before the mutex is released; otherwise a stop on another thread could deliver the
  // final call ahead of this one.
  ++handlersRunning_;
  lock.unlock();

  // handler_ is fixed once the server has started, so it is read without the mutex.
  try {
    // Inside the try block, so a medium that cannot be built costs only this connection; the next
    // accept is already pending.
    auto medium = Medium::create(pool_, std::move(socket));
    handler_(std::move(medium), error, false);
  } catch (const std::exception& e) {
    logger_.log(level::error, "MediumServer::handler: accept handler on ", endPoint_.toNarrowString(),
                " failed: ", e.what());
  }

  lock.lock();
  --handlersRunning_;
  lock.unlock();
  // If the loop ended meanwhile, the last handler to return delivers the final call. With two
  // running at the stop, the first return leaves a count of 1 and does nothing, and the second
  // reaches 0 and delivers.
  privateFinishIfDone();
}

// Under mutex_: waits a little before accepting again (descriptors or memory ran out).
template <class Medium>
void MediumServer<Medium>::privateRetryLater() {
  retryTimer_.expires_after(std::chrono::milliseconds(100));
  retryTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& error) {
    std::unique_lock lock(self->mutex_);
    if (error || self->stopping_) {
      self->privateEndLoop(lock, asio::error::operation_aborted);
      return;
    }
    self->privateAccept();
  });
}

// Under `lock`, which it releases: no accept is pending any more and none will start.
template <class Medium>
void MediumServer<Medium>::privateEndLoop(std::unique_lock<std::mutex>& lock, const boost::system::error_code& reason) {
  if (!loopEnded_) {
    loopEnded_ = true;
    endReason_ = reason;
  }
  // Released first because privateFinishIfDone locks the same non-recursive mutex.
  lock.unlock();
  privateFinishIfDone();
}

// Delivers `last` once the accept loop has ended and no handler call is running.
template <class Medium>
void MediumServer<Medium>::privateFinishIfDone() {
  boost::system::error_code reason;
  {
    std::lock_guard lock(mutex_);
    // Both the end of the loop and each returning handler come here; setting lastDelivered_ under
    // the mutex lets only one of them pass.
    if (!loopEnded_ || handlersRunning_ > 0 || lastDelivered_) return;
    lastDelivered_ = true;
    reason = endReason_;
  }
  logger_.log(level::trace, "MediumServer::privateFinishIfDone: accepting on ", endPoint_.toNarrowString(),
              " ended: ", reason.message());
  if (handler_) {
    try {
      handler_(nullptr, reason, true);
    } catch (const std::exception& e) {
      logger_.log(level::error, "MediumServer::handler: accept handler on ", endPoint_.toNarrowString(),
                  " failed: ", e.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Runs before the future becomes ready, so whoever waits for the stop finds the cleanup done.
    // Clearing it keeps the destructor from running it again.
    if (cleanup_) {
      cleanup_();
      cleanup_ = nullptr;
    }
  }
  stopped_.set_value();
}

// The member definitions are visible only here, so each medium needs its own instantiation line.
template class MediumServer<TcpSocket>;
template class MediumServer<NamedPipe>;

}  // namespace foundation::vorant::carrier::media
