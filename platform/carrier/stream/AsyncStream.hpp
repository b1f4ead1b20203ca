#pragma once
// AsyncStream<Medium>: the byte stream (StreamAPI) over a connected medium. A medium is any type
// whose `socket()` returns a reference to a Boost.Asio stream socket: media::TcpSocket
// (boost::asio::ip::tcp::socket) and media::NamedPipe (boost::asio::local::stream_protocol::
// socket). The stream shares ownership of the medium for its whole life; TCP sockets get
// TCP_NODELAY, since frames are already gathered into large writes above. The medium's socket is
// closed only by the stream (its `close` or its end) while the stream lives.
//
// Inner working: every queued operation starts on one strand of the pool's io_context. Reads wait
// in one FIFO queue and writes in another; the front of each queue is the one operation of that
// kind in flight, so a write's bytes never interleave with another's and operations start in call
// order. The front operation makes its non-blocking system calls on the socket's descriptor at
// once (on the strand); when the socket would block, it arms the stream's watch on the pool's
// ReadinessReactor for that direction, and the reader thread that sees the socket ready goes on
// with the calls (`onReadable`, `onWritable`) until the operation is over. Its completion is then
// posted to the strand. A read and a write may wait at once on the one watch. The stream never
// uses the io_context's own readiness wait for its socket: once the stream's direct reads begin
// (the first `readSomeLater`), it moves the medium's socket to an io_context no thread runs
// (IOServiceThreadpool::parkingContext), so that a readiness wakes a reader thread alone. Until then the medium
// may still wait on its socket through the pool's io_context (the session layer waits so for a
// partner's first bytes); afterwards the medium's socket serves blocking calls on its descriptor
// only. `close()` shuts the socket down, closes it, fails the queued operations and lets the
// started ones complete with operation_aborted; its future is ready when none is left.
//
// Direct reads (`readSomeNow`, `readSomeLater`) leave the queue and the strand aside: the first
// is a non-blocking recv on the native descriptor on the caller's thread; the second arms the
// stream's watch on the pool's ReadinessReactor, and the reader thread that sees the socket
// readable makes the recv and runs the completion itself (`onReadable`), outside the strand, with
// no other thread woken on the way. The pending read's target, handler and a reference to the
// stream (`later*_`) are stored before the watch is armed and taken by whoever ends the wait:
// the reader thread, the close (when its `cancel` finds the watch armed) or the pool's stop
// (`onDropped`). Both direct reads, and a queued operation's calls on a reader thread, touch the
// descriptor under `directMutex_`; privateClose sets `directClosed_` under it, and takes the
// descriptor out of the reactor, before it shuts the socket down and closes it, so that nothing
// uses the descriptor (or a number the system gave out again) after the close; a queued operation
// the close finds armed completes with operation_aborted. The close future also waits for a
// started `readSomeLater`.
//
// Direct writes (`writeSomeNow`) run on the caller's thread, outside the strand: a non-blocking
// sendmsg on the socket's descriptor, refused (0 bytes) while a queued write exists (counted in
// `queuedWrites_`), so that bytes of two writes never mix. `directMutex_` orders them against the
// strand's close: privateClose sets `directClosed_` under it before it shuts the socket down and
// closes it, so a direct write never touches a closed (and maybe reused) descriptor. A `writeAll`
// made on the strand (from a completion handler of this stream) joins the write queue there and
// then, without another post.
//
// Lending (local sockets only, and only while LocalSendLending is on, which it is not by
// default: see there why): `writeSomeNowLending` splices the lent pieces through the calling
// thread's SplicePipe (after a failure of splicing the stream lends nothing more). Every write,
// direct or queued, adds the bytes the socket took to `sent_` after its system calls;
// `partnerRead` reads `sent_` first and the socket's output queue (SIOCOUTQ) second, so that
// their difference can only fall short of what the partner has read (the queue counts whole
// buffers, never less than the unread bytes). Once the stream has lent anything, its close takes
// a duplicate of the descriptor before the shutdown (`closeDup_`, closed by the destructor), so
// that `keepUntilRead` can still hand the LentBlockKeeper a duplicate of its own after the close.
//
// Handlers: see StreamAPI. Every pending operation holds the stream alive.
//
// Thread safety: every member may be called from any thread.

#include "platform/carrier/stream/LocalSendLending.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"
#include "platform/carrier/stream/detail/NativeTransfer.hpp"
#include "platform/carrier/stream/detail/LentBlockKeeper.hpp"
#include "platform/carrier/stream/detail/SendNow.hpp"
#include "platform/carrier/stream/detail/SplicePipe.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace foundation::vorant::carrier::stream {

template <class Medium>
class AsyncStream final : public StreamAPI,
                          public std::enable_shared_from_this<AsyncStream<Medium>>,
                          private threadpool::ReadinessReactor::Reader {
 public:
  using Socket = std::remove_reference_t<decltype(std::declval<Medium&>().socket())>;

  /// Wraps a connected medium; `medium` and `pool` must not be empty.
  static std::shared_ptr<StreamAPI> create(std::shared_ptr<Medium> medium,
                                           std::shared_ptr<threadpool::IOServiceThreadpool> pool) {
    if (!medium || !pool) throw std::invalid_argument("AsyncStream needs a medium and a pool");
    std::shared_ptr<AsyncStream> stream(new AsyncStream(std::move(medium), std::move(pool)));
    return stream;
  }

  ~AsyncStream() override {
    pool_->reactor().unwatch(watch_, (socket().is_open() || strayFd_ >= 0) && !directClosed_);
    boost::system::error_code ignored;
    socket().close(ignored);
    privateCloseStray();
    if (closeDup_ >= 0) ::close(closeDup_);
  }

  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;

  const std::shared_ptr<Medium>& medium() const { return medium_; }

  void read(BufferList&& buffers, ReadHandler&& handler) override {
    auto state = std::make_shared<Owned<ReadHandler>>(std::move(buffers), std::move(handler));
    Operation op;
    op.start = [self = this->shared_from_this(), state] {
      self->inbound_.reset(state->mutableBuffers(), true);
      self->privateStartTransfer(true, [self, state](const boost::system::error_code& error, std::size_t bytes) {
        state->keepFilled(bytes);
        self->pool_->post([state, closed = static_cast<bool>(error)] {
          if (state->handler) state->handler(std::move(state->buffers), closed);
        });
        self->privateNext(self->reads_);
      });
    };
    op.abort = [self = this->shared_from_this(), state] {
      state->keepFilled(0);
      self->pool_->post([state] {
        if (state->handler) state->handler(std::move(state->buffers), true);
      });
    };
    privateEnqueue(reads_, std::move(op));
  }

  void write(BufferList&& buffers, IoHandler&& handler) override {
    auto state = std::make_shared<Owned<IoHandler>>(std::move(buffers), std::move(handler));
    Operation op;
    op.start = [self = this->shared_from_this(), state] {
      self->outbound_.reset(state->constBuffers(), true);
      self->privateStartTransfer(false, [self, state](const boost::system::error_code& error, std::size_t bytes) {
        self->queuedWrites_.fetch_sub(1);
        self->privatePostIoHandler(std::move(state->handler), error, bytes);
        state->buffers.clear();
        self->privateNext(self->writes_);
      });
    };
    op.abort = [self = this->shared_from_this(), state] {
      self->queuedWrites_.fetch_sub(1);
      self->privatePostIoHandler(std::move(state->handler), boost::asio::error::operation_aborted, 0);
    };
    queuedWrites_.fetch_add(1);
    privateEnqueue(writes_, std::move(op));
  }

  void readSome(boost::asio::mutable_buffer target, IoHandler&& handler) override {
    privateReadInto(target, std::move(handler), false);
  }

  // One queued operation that goes on until the target is full.
  void readFull(boost::asio::mutable_buffer target, IoHandler&& handler) override {
    privateReadInto(target, std::move(handler), true);
  }

  bool readSomeNow(boost::asio::mutable_buffer target, std::size_t& bytes, boost::system::error_code& error) override {
    bytes = 0;
    error = {};
    if (target.size() == 0) return false;
    std::shared_lock lock(directMutex_);
    if (directClosed_) {
      error = boost::asio::error::operation_aborted;
      return true;
    }
    return privateReceive(target, bytes, error);
  }

  void readSomeLater(boost::asio::mutable_buffer target, IoHandler&& handler) override {
    if (!parked_.load(std::memory_order_acquire)) privateParkSocket();
    std::shared_ptr<AsyncStream> self;
    boost::system::error_code error = boost::asio::error::operation_aborted;
    {
      std::shared_lock lock(directMutex_);
      if (!directClosed_) {
        ++directReads_;
        laterTarget_ = target;
        laterHandler_ = std::move(handler);
        laterSelf_ = this->shared_from_this();
        readQueued_ = false;
        // Once armed, the wait belongs to the reader thread (or to the close): hands off.
        if (privateArmLater(error)) return;
        handler = std::move(laterHandler_);
        self = std::move(laterSelf_);
        if (!error) {
          // The pool has stopped: the read is dropped, as a pending one would be.
          lock.unlock();
          handler = nullptr;
          return;
        }
      }
    }
    pool_->post([self, handler = std::move(handler), error] {
      handler(error, 0);
      if (self) self->privateDirectReadDone();
    });
  }

  void writeAll(std::vector<boost::asio::const_buffer>&& source, IoHandler&& handler) override {
    auto shared = std::make_shared<std::pair<std::vector<boost::asio::const_buffer>, IoHandler>>(
        std::move(source), std::move(handler));
    Operation op;
    op.start = [self = this->shared_from_this(), shared] {
      self->outbound_.reset(shared->first, true);
      self->privateStartTransfer(false, [self, shared](const boost::system::error_code& error, std::size_t bytes) {
        // Counted off first: the handler may write directly again.
        self->queuedWrites_.fetch_sub(1);
        shared->second(error, bytes);
        self->privateNext(self->writes_);
      });
    };
    op.abort = [self = this->shared_from_this(), shared] {
      self->queuedWrites_.fetch_sub(1);
      shared->second(boost::asio::error::operation_aborted, 0);
    };
    queuedWrites_.fetch_add(1);
    if (strand_.running_in_this_thread() && !closing_) {
      // Called from a completion on the strand: the write joins the queue without a post.
      writes_.waiting.push_back(std::move(op));
      if (!writes_.busy) privateStartFront(writes_);
      return;
    }
    privateEnqueue(writes_, std::move(op));
  }

  std::size_t writeSomeNow(const std::vector<boost::asio::const_buffer>& source,
                           boost::system::error_code& error) override {
    error.clear();
    // A queued write goes first: the bytes of two writes never mix.
    if (queuedWrites_.load() != 0 || !open_.load()) return 0;
    std::shared_lock lock(directMutex_);
    if (directClosed_) return 0;
    const std::size_t sent = detail::sendNow(fd_, source, error);
    sent_.fetch_add(sent, std::memory_order_release);
    return sent;
  }

  bool lends() const override {
    if constexpr (isLocal) {
      return LocalSendLending::enabled() && lendable_.load(std::memory_order_relaxed);
    } else {
      return false;
    }
  }

  std::size_t writeSomeNowLending(const std::vector<boost::asio::const_buffer>& source, Lending& lending,
                                  boost::system::error_code& error) override {
    if constexpr (!isLocal) {
      return StreamAPI::writeSomeNowLending(source, lending, error);
    } else {
      error.clear();
      lending.lent = 0;
      if (queuedWrites_.load() != 0 || !open_.load()) return 0;
      std::shared_lock lock(directMutex_);
      if (directClosed_) return 0;
      lending.start = sent_.load(std::memory_order_relaxed);
      if (lending.count == 0 || !AsyncStream::lends()) {
        const std::size_t sent = detail::sendNow(fd_, source, error);
        sent_.fetch_add(sent, std::memory_order_release);
        return sent;
      }
      bool failed = false;
      const std::size_t sent = detail::SplicePipe::forThisThread().send(fd_, source, lending.pieces, lending.count,
                                                                        lending.lent, failed, error);
      if (lending.lent > 0) lentAny_.store(true, std::memory_order_relaxed);
      if (failed) lendable_.store(false, std::memory_order_relaxed);
      sent_.fetch_add(sent, std::memory_order_release);
      return sent;
    }
  }

  bool partnerRead(std::uint64_t& bytes) override {
    bytes = 0;
    if constexpr (!isLocal) {
      return false;
    } else {
      std::shared_lock lock(directMutex_);
      if (directClosed_) return false;
      // The count first, the queue second: bytes sent in between can only make the queue longer.
      const std::uint64_t sent = sent_.load(std::memory_order_acquire);
      int queued = 0;
      if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
      bytes = sent - std::min<std::uint64_t>(sent, static_cast<std::uint64_t>(queued));
      return true;
    }
  }

  void keepUntilRead(std::vector<framing::DataBlock>&& blocks) override {
    if (blocks.empty()) return;
    int duplicate = -1;
    {
      std::shared_lock lock(directMutex_);
      const int from = directClosed_ ? closeDup_ : fd_;
      if (from >= 0) duplicate = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    }
    detail::LentBlockKeeper::instance().keep(duplicate, std::move(blocks));
  }

  void setErrorHandler(ErrorHandler&& handler) override {
    std::lock_guard lock(errorMutex_);
    errorHandler_ = std::move(handler);
  }

  void reportError(const common::TransportException& exception) override {
    ErrorHandler handler;
    {
      std::lock_guard lock(errorMutex_);
      handler = errorHandler_;
    }
    if (!handler) return;
    pool_->post([handler = std::move(handler), exception] { handler(exception); });
  }

  std::shared_future<void> close() override {
    bool expected = true;
    if (open_.compare_exchange_strong(expected, false)) {
      boost::asio::post(strand_, [self = this->shared_from_this()] { self->privateClose(); });
    }
    return closed_;
  }

  void closeAsync(std::function<void()>&& handler) override {
    close();
    boost::asio::post(strand_, [self = this->shared_from_this(), handler = std::move(handler)]() mutable {
      if (self->closeSignalled_) {
        self->pool_->post(std::move(handler));
      } else {
        self->closeWaiters_.push_back(std::move(handler));
      }
    });
  }

  bool isOpen() const override { return open_.load(); }

  const std::shared_ptr<threadpool::IOServiceThreadpool>& pool() const override { return pool_; }

 private:
  // One queued socket operation. `start` begins it on the strand (its completion calls
  // privateNext); `abort` fails it without starting, when the stream is closing.
  struct Operation {
    std::function<void()> start;
    std::function<void()> abort;
  };
  // The completion of a queued operation's system calls; runs on the strand.
  using Completion = std::function<void(const boost::system::error_code& error, std::size_t bytes)>;
  // The queued read or write on the socket, and its completion.
  struct Transfer : detail::NativeTransfer {
    Completion done;
  };
  struct OperationQueue {
    std::deque<Operation> waiting;
    bool busy = false;  // an operation of this queue is on the socket
  };

  // The owned buffers and handler of one `read` or `write`.
  template <class Handler>
  struct Owned {
    Owned(BufferList&& b, Handler&& h) : buffers(std::move(b)), handler(std::move(h)) {}
    std::vector<boost::asio::mutable_buffer> mutableBuffers() {
      std::vector<boost::asio::mutable_buffer> out;
      out.reserve(buffers.size());
      for (auto& block : buffers) out.emplace_back(block.buffer.get(), block.buffer ? block.length : 0);
      return out;
    }
    std::vector<boost::asio::const_buffer> constBuffers() {
      std::vector<boost::asio::const_buffer> out;
      out.reserve(buffers.size());
      for (auto& block : buffers) out.emplace_back(block.buffer.get(), block.buffer ? block.length : 0);
      return out;
    }
    // Sets each buffer's length to the bytes that a read of `bytes` in total put into it.
    void keepFilled(std::size_t bytes) {
      for (auto& block : buffers) {
        const std::size_t capacity = block.buffer ? block.length : 0;
        block.length = std::min(capacity, bytes);
        bytes -= block.length;
      }
    }
    BufferList buffers;
    Handler handler;
  };

  AsyncStream(std::shared_ptr<Medium> medium, std::shared_ptr<threadpool::IOServiceThreadpool> pool)
      : medium_(std::move(medium)),
        pool_(std::move(pool)),
        strand_(boost::asio::make_strand(pool_->ioContext())),
        closed_(closePromise_.get_future().share()) {
    if constexpr (std::is_same_v<Socket, boost::asio::ip::tcp::socket>) {
      boost::system::error_code ignored;
      socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    } else {
      // A local socket's default buffer holds a fifth of a large frame: every large frame would
      // pass through several full-buffer rounds, each a wake-up of both sides. (TCP's buffers
      // size themselves; setting them would turn that off.) The kernel takes the memory only
      // while bytes wait, so an idle connection costs nothing for it.
      boost::system::error_code ignored;
      socket().set_option(boost::asio::socket_base::send_buffer_size(localSocketBufferSize), ignored);
      socket().set_option(boost::asio::socket_base::receive_buffer_size(localSocketBufferSize), ignored);
    }
    // Done here, while the socket is this thread's alone: a direct read started off the strand
    // then finds the descriptor non-blocking already and changes nothing of the socket's state.
    boost::system::error_code ignored;
    socket().native_non_blocking(true, ignored);
    fd_ = socket().native_handle();
    watch_ = pool_->reactor().watch(fd_, *this);
  }

  Socket& socket() { return medium_->socket(); }

  static constexpr bool isLocal = !std::is_same_v<Socket, boost::asio::ip::tcp::socket>;

  // Buffer size asked for on local sockets (the system caps it at its own limit).
  static constexpr int localSocketBufferSize = 2 * 1024 * 1024;

  // A caller-memory read: some bytes, or (`full`) the whole target.
  void privateReadInto(boost::asio::mutable_buffer target, IoHandler&& handler, bool full) {
    auto shared = std::make_shared<IoHandler>(std::move(handler));
    Operation op;
    op.start = [self = this->shared_from_this(), target, shared, full] {
      self->inbound_.reset(std::array<boost::asio::mutable_buffer, 1>{target}, full);
      self->privateStartTransfer(true, [self, shared](const boost::system::error_code& error, std::size_t bytes) {
        (*shared)(error, bytes);
        self->privateNext(self->reads_);
      });
    };
    op.abort = [shared] { (*shared)(boost::asio::error::operation_aborted, 0); };
    privateEnqueue(reads_, std::move(op));
  }

  void privatePostIoHandler(IoHandler&& handler, const boost::system::error_code& error, std::size_t bytes) {
    if (!handler) return;
    pool_->post([handler = std::move(handler), error, bytes] { handler(error, bytes); });
  }

  void privateEnqueue(OperationQueue& queue, Operation&& op) {
    boost::asio::post(strand_, [self = this->shared_from_this(), &queue, op = std::move(op)]() mutable {
      if (self->closing_) {
        op.abort();
        return;
      }
      queue.waiting.push_back(std::move(op));
      if (!queue.busy) self->privateStartFront(queue);
    });
  }

  // On the strand.
  void privateStartFront(OperationQueue& queue) {
    if (queue.waiting.empty()) return;
    Operation op = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    queue.busy = true;
    op.start();
  }

  // On the strand, after an operation of `queue` has completed.
  void privateNext(OperationQueue& queue) {
    queue.busy = false;
    if (closing_) {
      privateAbortWaiting(queue);
      privateSignalClosedWhenIdle();
      return;
    }
    privateStartFront(queue);
  }

  void privateAbortWaiting(OperationQueue& queue) {
    while (!queue.waiting.empty()) {
      Operation op = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      op.abort();
    }
  }

  void privateClose() {
    closing_ = true;
    std::shared_ptr<AsyncStream> self;
    IoHandler handler;
    std::shared_ptr<AsyncStream> readSelf;
    std::shared_ptr<AsyncStream> writeSelf;
    {
      // A direct read or write under way finishes first; none starts afterwards.
      std::unique_lock lock(directMutex_);
      directClosed_ = true;
      // A connection that lent pages keeps a way to ask its output queue after the close.
      if (lentAny_.load(std::memory_order_relaxed)) closeDup_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      const auto cancelled = pool_->reactor().cancel(watch_);
      if (cancelled.readable && readQueued_) {
        readSelf = std::move(laterSelf_);
      } else if (cancelled.readable) {
        self = std::move(laterSelf_);
        handler = std::move(laterHandler_);
      }
      if (cancelled.writable) writeSelf = std::move(writeSelf_);
    }
    // The queued operations the close found waiting end now; those under way on a reader thread
    // see the close there.
    if (readSelf) privateFinish(inbound_, boost::asio::error::operation_aborted);
    if (writeSelf) privateFinish(outbound_, boost::asio::error::operation_aborted);
    if (handler) {
      pool_->post([self, handler = std::move(handler)] {
        handler(boost::asio::error::operation_aborted, 0);
        self->privateDirectReadDone();
      });
    }
    boost::system::error_code ignored;
    socket().shutdown(Socket::shutdown_both, ignored);
    socket().close(ignored);
    privateCloseStray();
    privateAbortWaiting(reads_);
    privateAbortWaiting(writes_);
    privateSignalClosedWhenIdle();
  }

  // Under directMutex_ (shared), not closed: a non-blocking recv into `target`. True when done
  // (bytes, or an error such as eof); false when the socket holds nothing now.
  bool privateReceive(boost::asio::mutable_buffer target, std::size_t& bytes, boost::system::error_code& error) {
    for (;;) {
      const ssize_t got = ::recv(socket().native_handle(), target.data(), target.size(), MSG_DONTWAIT);
      if (got > 0) {
        bytes = static_cast<std::size_t>(got);
        return true;
      }
      if (got == 0) {
        error = boost::asio::error::eof;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      error.assign(errno, boost::asio::error::get_system_category());
      return true;
    }
  }

  // Under directMutex_ (shared), not closed, with the later* members set: arms the watch. False
  // when not armed (the members stay set): `error` then tells a failure from a stopped pool.
  bool privateArmLater(boost::system::error_code& error) {
    int code = 0;
    switch (pool_->reactor().arm(watch_, code)) {
      case threadpool::ReadinessReactor::Arm::armed:
        return true;
      case threadpool::ReadinessReactor::Arm::stopped:
        error.clear();
        return false;
      case threadpool::ReadinessReactor::Arm::failed:
        error.assign(code, boost::asio::error::get_system_category());
        return false;
    }
    return false;
  }

  // On a reader thread: the socket became readable while a `readSomeLater` waited.
  void onReadable() override {
    if (readQueued_) {
      privateContinueTransfer(true);
      return;
    }
    std::shared_ptr<AsyncStream> self = std::move(laterSelf_);
    IoHandler handler = std::move(laterHandler_);
    std::size_t bytes = 0;
    boost::system::error_code error;
    {
      std::shared_lock lock(directMutex_);
      if (directClosed_) {
        error = boost::asio::error::operation_aborted;
      } else if (!privateReceive(laterTarget_, bytes, error)) {
        // Nothing there after all: wait again. Once armed, another reader thread may end the
        // wait and drop the stream's last share before this one has left directMutex_: `self`
        // keeps a share of its own until then.
        laterSelf_ = self;
        laterHandler_ = std::move(handler);
        if (privateArmLater(error)) return;
        self = std::move(laterSelf_);
        handler = std::move(laterHandler_);
        if (!error) {
          lock.unlock();
          return;
        }
      }
    }
    // The close shuts the socket down before it closes it: a read the close ends may see the end
    // of the stream (or a reset) first. It fails as aborted all the same.
    handler(error && !open_.load() ? boost::asio::error::operation_aborted : error, bytes);
    privateDirectReadDone();
  }

  // The pool stopped while a `readSomeLater` waited: its handler goes unrun.
  void onWritable() override { privateContinueTransfer(false); }

  // The pool stopped while the stream waited: the waits' handlers go unrun.
  void onDropped() override {
    std::shared_ptr<AsyncStream> self = std::move(laterSelf_);
    std::shared_ptr<AsyncStream> writeSelf = std::move(writeSelf_);
    IoHandler handler = std::move(laterHandler_);
    Completion readDone = std::move(inbound_.done);
    Completion writeDone = std::move(outbound_.done);
  }

  // On the strand, with the transfer of that direction reset for the front operation: makes the
  // calls that go at once, then waits for the socket through the reactor; `done` runs on the
  // strand once the operation is over (never inside this call).
  void privateStartTransfer(bool receive, Completion&& done) {
    Transfer& transfer = receive ? inbound_ : outbound_;
    transfer.done = std::move(done);
    boost::system::error_code error;
    const bool over = privateStep(transfer, receive, error);
    if (over) {
      privateFinish(transfer, error);
      return;
    }
    // The close runs on the strand too: it cannot come between the calls and the arming.
    std::shared_lock lock(directMutex_);
    privateWait(receive, this->shared_from_this(), lock);
  }

  // One round of the transfer's system calls; a write's bytes are counted in sent_.
  bool privateStep(Transfer& transfer, bool receive, boost::system::error_code& error) {
    const std::size_t before = transfer.bytes;
    const bool over = transfer.step(fd_, receive, error);
    if (!receive) sent_.fetch_add(transfer.bytes - before, std::memory_order_release);
    return over;
  }

  // On a reader thread: the socket became ready for the queued operation of that direction.
  void privateContinueTransfer(bool receive) {
    Transfer& transfer = receive ? inbound_ : outbound_;
    std::shared_ptr<AsyncStream> self = std::move(receive ? laterSelf_ : writeSelf_);
    boost::system::error_code error;
    {
      std::shared_lock lock(directMutex_);
      if (directClosed_) {
        error = boost::asio::error::operation_aborted;
      } else if (!privateStep(transfer, receive, error)) {
        // Once armed, another reader thread may end the wait and drop the stream's last share
        // before this one has left directMutex_: `self` keeps a share of its own until then.
        privateWait(receive, std::shared_ptr<AsyncStream>(self), lock);
        return;
      }
    }
    privateFinish(transfer, error);
  }

  // Under `lock` (directMutex_, shared), not closed: arms the watch for the queued operation of
  // that direction, which `self` then holds alive; ends the operation when arming fails (drops
  // it unrun when the pool has stopped).
  void privateWait(bool receive, std::shared_ptr<AsyncStream>&& self, std::shared_lock<std::shared_mutex>& lock) {
    Transfer& transfer = receive ? inbound_ : outbound_;
    std::shared_ptr<AsyncStream>& holder = receive ? laterSelf_ : writeSelf_;
    if (receive) readQueued_ = true;
    holder = std::move(self);
    int code = 0;
    const auto interest = receive ? threadpool::ReadinessReactor::Interest::readable
                                  : threadpool::ReadinessReactor::Interest::writable;
    switch (pool_->reactor().arm(watch_, code, interest)) {
      case threadpool::ReadinessReactor::Arm::armed:
        return;
      case threadpool::ReadinessReactor::Arm::stopped: {
        std::shared_ptr<AsyncStream> keep = std::move(holder);
        Completion dropped = std::move(transfer.done);
        lock.unlock();
        return;
      }
      case threadpool::ReadinessReactor::Arm::failed: {
        std::shared_ptr<AsyncStream> keep = std::move(holder);
        lock.unlock();
        privateFinish(transfer, boost::system::error_code(code, boost::asio::error::get_system_category()));
        return;
      }
    }
  }

  // Posts the end of the queued operation of `transfer` to the strand (with the bytes it moved).
  // A failure that the close brought about reads as operation_aborted.
  void privateFinish(Transfer& transfer, const boost::system::error_code& error) {
    const boost::system::error_code outcome =
        error && !open_.load() ? boost::system::error_code(boost::asio::error::operation_aborted) : error;
    boost::asio::post(strand_, [self = this->shared_from_this(), done = std::move(transfer.done), outcome,
                                bytes = transfer.bytes] { done(outcome, bytes); });
  }

  // Moves the medium's socket to the parked io_context (once): from now on no thread of the
  // pool's io_context waits for it. The descriptor stays the same and stays open.
  void privateParkSocket() {
    std::unique_lock lock(directMutex_);
    if (parked_.load() || directClosed_ || !socket().is_open()) return;
    parked_.store(true, std::memory_order_release);
    boost::system::error_code error;
    const auto protocol = privateProtocol();
    const int fd = socket().release(error);
    if (error) return;
    Socket parked(threadpool::IOServiceThreadpool::parkingContext());
    parked.assign(protocol, fd, error);
    if (error) {
      // Not parked after all: the pool's io_context keeps it (as before), nothing is lost.
      Socket back(pool_->ioContext());
      back.assign(protocol, fd, error);
      // Should neither io_context take it, the stream keeps the descriptor open under its number
      // (its system calls go on), the medium's socket stays closed, and the close closes it.
      if (error) strayFd_ = fd;
      socket() = std::move(back);
      return;
    }
    socket() = std::move(parked);
  }

  void privateCloseStray() {
    if (strayFd_ < 0) return;
    ::shutdown(strayFd_, SHUT_RDWR);
    ::close(strayFd_);
    strayFd_ = -1;
  }

  typename Socket::protocol_type privateProtocol() {
    if constexpr (std::is_same_v<Socket, boost::asio::ip::tcp::socket>) {
      boost::system::error_code ignored;
      const auto local = socket().local_endpoint(ignored);
      return local.address().is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
    } else {
      return typename Socket::protocol_type();
    }
  }

  // A `readSomeLater` has run its handler.
  void privateDirectReadDone() {
    bool closedAndIdle = false;
    {
      std::shared_lock lock(directMutex_);
      closedAndIdle = directReads_.fetch_sub(1) == 1 && directClosed_;
    }
    if (closedAndIdle) {
      boost::asio::post(strand_, [self = this->shared_from_this()] { self->privateSignalClosedWhenIdle(); });
    }
  }

  void privateSignalClosedWhenIdle() {
    if (closeSignalled_ || reads_.busy || writes_.busy) return;
    if (directReads_.load() != 0) return;
    closeSignalled_ = true;
    closePromise_.set_value();
    for (auto& waiter : closeWaiters_) pool_->post(std::move(waiter));
    closeWaiters_.clear();
  }

  const std::shared_ptr<Medium> medium_;
  const std::shared_ptr<threadpool::IOServiceThreadpool> pool_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::atomic<bool> open_{true};
  std::promise<void> closePromise_;
  const std::shared_future<void> closed_;
  // Touched on the strand only:
  OperationQueue reads_;
  OperationQueue writes_;
  bool closing_ = false;
  bool closeSignalled_ = false;
  std::vector<std::function<void()>> closeWaiters_;

  // Writes queued or on the socket (write and writeAll), counted from the call to the completion.
  std::atomic<std::size_t> queuedWrites_{0};
  // Guards the direct use of the descriptor off the strand: direct reads and writes hold it shared
  // for their system call (a read and a write of the connection never wait for each other);
  // privateClose takes it alone to set directClosed_ before the socket is shut down and closed.
  std::shared_mutex directMutex_;
  bool directClosed_ = false;
  std::atomic<std::size_t> directReads_{0};  // started readSomeLater calls whose handler has not run yet
  // The socket's descriptor (the medium's socket's, for the stream's whole life).
  int fd_ = -1;
  // Set once the medium's socket is parked (see privateParkSocket).
  std::atomic<bool> parked_{false};
  // fd_, when neither io_context would take it back at the park (see privateParkSocket): the
  // stream closes it itself. Set under directMutex_ (alone), read by the close and destructor.
  int strayFd_ = -1;
  // The socket's watch on the pool's reactor: readSomeLater and the queued operations' waits.
  threadpool::ReadinessReactor::Watch watch_ = nullptr;
  // The waiting readSomeLater: set before its watch is armed, taken by whoever ends the wait.
  // laterSelf_ also holds the stream for a waiting queued read (readQueued_ then tells them apart).
  boost::asio::mutable_buffer laterTarget_;
  IoHandler laterHandler_;
  std::shared_ptr<AsyncStream> laterSelf_;
  bool readQueued_ = false;
  // The queued read and write on the socket (fronts of reads_ and writes_): started on the strand,
  // continued by a reader thread while the watch is armed for them; writeSelf_ holds the stream
  // while the write waits. Handed between the strand and the reader threads by the arming.
  Transfer inbound_;
  Transfer outbound_;
  std::shared_ptr<AsyncStream> writeSelf_;

  // Bytes the socket took so far, over every write (see "Lending" above).
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> lendable_{true};   // false once splicing failed (local sockets)
  std::atomic<bool> lentAny_{false};   // some piece was lent
  // A duplicate of the descriptor that the close takes once anything was lent (set under
  // directMutex_ alone, read under it); closed by the destructor.
  int closeDup_ = -1;

  std::mutex errorMutex_;  // guards errorHandler_
  ErrorHandler errorHandler_;
};

}  // namespace foundation::vorant::carrier::stream
