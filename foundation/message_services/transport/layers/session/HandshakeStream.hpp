#pragma once
// HandshakeStream: a connection's byte stream (StreamAPI) as the hello handshake sees it: while
// the handshake holds it, the thread that waits for the partner's hello (server) or hello reply
// (client) reads the connection itself; once released, a plain pass-through to the byte stream
// below.
//
// While held, the frame stream's waiting read (`readSomeLater`, the read path's wait for the
// socket) is not handed to the reactor but kept, and the handshake's thread runs it with
// `runHeldRead` (one attempt: the socket is known to be readable) or `runHeldReadsUntil` (a poll
// for readability, bounded by a deadline): a non-blocking read on that thread, then the read's
// completion there and then — the frame stream decodes the frames and delivers them to the message
// stream's reader on that same thread. The handshake message is thus read, decoded and handed to
// its waiting thread without a pool thread's wake-up and a second hand-off. Bytes that follow it
// in the same read are decoded with it and wait in the frame and message streams for their normal
// reader, as they would after any read. `release` ends the holding: a kept read goes to the byte
// stream below as it stands, and so does every later one. Every other operation is passed on at
// all times.
//
// Ownership: shares the byte stream below (the frame stream owns this stream as its byte stream).
// It may own a duplicate of the socket's descriptor, used only to wait for readability (a poll),
// never to read or write: being its own, that descriptor can be neither closed nor given out
// again under the wait. It is closed by `release`. A close of the byte stream shuts the socket
// down first, which ends such a wait. A close's waiters are held by the close of the byte stream
// below (and so by the pool) until it is complete, and they hold this stream only weakly: a pool
// stopped under a close destroys them, and nothing they hold is kept alive by this stream.
//
// Thread safety: every member may be called from any thread; `runHeldRead`, `runHeldReadsUntil`
// and `release` from one thread at a time (the handshake's). A kept read runs exactly once: on the
// handshake's thread, on the byte stream below after `release`, or failed by `close` with
// operation_aborted (posted to the pool).
//
// Handlers: as StreamAPI, with one difference while held: a kept read's handler runs on the
// thread that calls `runHeldRead`/`runHeldReadsUntil` (never inline in `readSomeLater`), so that
// thread must hold nothing the frame stream's handlers may need. While held, `close()`'s future
// (and `closeAsync`'s handler) waits for a kept read run by the handshake's thread to return, as
// the byte stream's close waits for a running read.

#include "platform/carrier/stream/StreamAPI.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace foundation::msg_svc::transport::layers::session {

class HandshakeStream final : public foundation::vorant::carrier::stream::StreamAPI,
                              public std::enable_shared_from_this<HandshakeStream> {
 public:
  using StreamAPI = foundation::vorant::carrier::stream::StreamAPI;

  /// Holds `stream` (not empty) for the handshake. `watchedDescriptor`: a descriptor of the same
  /// socket that this stream owns from now on (closed at `release`), for `runHeldReadsUntil`'s
  /// wait; -1 for none (then `runHeldReadsUntil` only reads what is there already).
  static std::shared_ptr<HandshakeStream> create(std::shared_ptr<StreamAPI> stream, int watchedDescriptor = -1);

  ~HandshakeStream() override;
  HandshakeStream(const HandshakeStream&) = delete;
  HandshakeStream& operator=(const HandshakeStream&) = delete;

  /// Runs the kept read on this thread when the stream holds bytes now (or has ended): true when
  /// it ran (its handler has returned). False when no read is kept, nothing can be read at once,
  /// or the stream is released.
  bool runHeldRead();

  /// Runs kept reads on this thread, waiting for the socket in between, until `done()` is true
  /// (checked before every step) or `deadline` passes. True when `done()` was. Returns false early
  /// when nothing more can come this way: no read is kept (the frame stream wants no frames, or
  /// the stream was closed) or there is no descriptor to wait on.
  bool runHeldReadsUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

  /// Ends the holding (idempotent): a kept read goes to the byte stream below, and so does every
  /// later one; the watched descriptor is closed.
  void release();

  // StreamAPI: passed on to the byte stream below, but for readSomeLater while held (see above).
  void read(BufferList&& buffers, ReadHandler&& handler) override;
  void write(BufferList&& buffers, IoHandler&& handler = {}) override;
  void readSome(boost::asio::mutable_buffer target, IoHandler&& handler) override;
  void readFull(boost::asio::mutable_buffer target, IoHandler&& handler) override;
  bool readSomeNow(boost::asio::mutable_buffer target, std::size_t& bytes, boost::system::error_code& error) override;
  void readSomeLater(boost::asio::mutable_buffer target, IoHandler&& handler) override;
  void writeAll(std::vector<boost::asio::const_buffer>&& source, IoHandler&& handler) override;
  std::size_t writeSomeNow(const std::vector<boost::asio::const_buffer>& source,
                           boost::system::error_code& error) override;
  bool lends() const override;
  std::size_t writeSomeNowLending(const std::vector<boost::asio::const_buffer>& source, Lending& lending,
                                  boost::system::error_code& error) override;
  bool partnerRead(std::uint64_t& bytes) override;
  void keepUntilRead(std::vector<foundation::vorant::carrier::framing::DataBlock>&& blocks) override;
  void setErrorHandler(ErrorHandler&& handler) override;
  void reportError(const foundation::vorant::common::TransportException& exception) override;
  std::shared_future<void> close() override;
  void closeAsync(std::function<void()>&& handler) override;
  bool isOpen() const override;
  const std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool>& pool() const override;

 private:
  struct Kept {
    boost::asio::mutable_buffer target;
    IoHandler handler;
  };

  HandshakeStream(std::shared_ptr<StreamAPI> stream, int watchedDescriptor);

  // Under mutex_: a close made while held is complete once the stream below has closed and no
  // kept read runs here; hands back the waiters to post (the promise is set by the caller).
  bool privateCloseCompleteLocked(std::vector<std::function<void()>>& waiters);
  void privateSignalClosed(std::vector<std::function<void()>>&& waiters);
  // Waits for the close below, then runs `handler` (if any) once this stream's close is complete.
  void privateAfterCloseBelow(std::function<void()>&& handler);
  void privateFailLater(IoHandler&& handler);
  void privateCloseDescriptor();

  const std::shared_ptr<StreamAPI> stream_;
  std::atomic<bool> released_{false};  // set once, by release(); read first by readSomeLater
  int watched_;                        // touched by the handshake's thread (and the destructor)

  std::mutex mutex_;  // guards everything below
  std::optional<Kept> kept_;
  bool running_ = false;       // the handshake's thread runs a kept read
  bool closing_ = false;       // close() came while held: the close below goes through closeAsync
  bool belowClosed_ = false;   // the stream below has closed (its closeAsync handler ran)
  bool closeSignalled_ = false;
  std::vector<std::function<void()>> closeWaiters_;
  std::promise<void> closedPromise_;
  const std::shared_future<void> closed_;
};

}  // namespace foundation::msg_svc::transport::layers::session
