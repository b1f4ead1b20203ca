#pragma once
// StreamAPI: a connected byte stream (a socket or a local pipe) with asynchronous reads and
// writes. It is the bottom of the carrier's stack: a FrameStream encodes frames into it and
// decodes frames out of it; the session layer reads and writes its one-byte transport type
// through it before any frame flows. AsyncStream<Medium> is the implementation.
//
// Two families of operations:
//   - owned buffers (`read`, `write`): the buffer list passes to the stream and is handed back to
//     the read handler; the caller keeps nothing alive;
//   - caller memory (`readSome`, `readFull`, `writeAll`): the caller keeps the memory alive until
//     the handler has run. Used by the frame stream's hot path, which reuses its buffers;
//   - `writeSomeNow`: a non-blocking write on the calling thread, for a writer that has nothing
//     else on the way; what the socket does not take at once goes on with `writeAll`.
//     `writeSomeNowLending` is the same for a writer that may lend large pieces to the stream
//     (a local socket splices them from their pages instead of copying them): a lent piece's
//     memory stays in use until `partnerRead` has passed its last byte, or, once the writer is
//     done with the connection, it goes to `keepUntilRead`. Streams that do not lend (the
//     default, TCP and test doubles) write such pieces as any other.
// Reads start in call order, one after the other; so do writes. A write's bytes never mix with
// another write's bytes on the wire.
//
// The direct reads (`readSomeNow`, `readSomeLater`) are for a stream's one reader once it is
// alone (the frame stream's read path, after the session layer's first reads are done): no other
// read may be queued or in flight while one of them is used. They spare the queue and the
// strand: `readSomeNow` reads what the socket holds on the calling thread, without waiting;
// `readSomeLater` waits for the socket and runs its handler on the pool thread that saw it
// readable (one of the pool's reader threads, see ReadinessReactor), outside the strand, with no
// other thread woken on the way; the handler may take long or wait (it may run frame handlers):
// the pool's other reader threads go on serving further reads meanwhile.
//
// Handlers: never run inline in the call that starts the operation; they run on the pool's
// threads. Handlers of owned operations and the error handler are posted to the pool;
// handlers of caller-memory operations run on the stream's own strand and must return quickly,
// but for `readSomeLater`'s (see above).
// `close()` cancels every pending and queued operation: its handler sees an error
// (boost::asio::error::operation_aborted, or `closed` set for owned reads).
//
// Thread safety: every member may be called from any thread.

#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/DataBlock.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace foundation::vorant::carrier::stream {

class StreamAPI {
 public:
  using BufferList = std::vector<framing::DataBlock>;
  /// Owned read: (the buffers, each `length` set to the bytes filled; closed: the stream ended or
  /// failed before every buffer was full).
  using ReadHandler = std::function<void(BufferList&& buffers, bool closed)>;
  /// Write and caller-memory completion: (error, bytes transferred).
  using IoHandler = std::function<void(const boost::system::error_code& error, std::size_t bytes)>;
  using ErrorHandler = std::function<void(const common::TransportException& exception)>;

  virtual ~StreamAPI() = default;

  /// Fills every buffer of the list completely (`length` bytes each), in order.
  virtual void read(BufferList&& buffers, ReadHandler&& handler) = 0;

  /// Writes `length` bytes of every buffer, in order; the buffers are released afterwards. The
  /// handler may be empty.
  virtual void write(BufferList&& buffers, IoHandler&& handler = {}) = 0;

  /// Reads at least one byte and at most `target.size()` into caller memory.
  virtual void readSome(boost::asio::mutable_buffer target, IoHandler&& handler) = 0;

  /// Fills all of `target` (caller memory); the handler sees the bytes read before an error.
  /// The default reads piece by piece with `readSome`.
  virtual void readFull(boost::asio::mutable_buffer target, IoHandler&& handler);

  /// Direct read (the stream's only reader, see above): reads at most `target.size()` bytes
  /// (not 0) that the stream holds now into caller memory, on the calling thread, without
  /// waiting. True when the read is done: `bytes` > 0 with no error, or an error with no bytes
  /// (boost::asio::error::eof at the end of the stream, operation_aborted once closed); false
  /// when nothing could be read at once (nothing waits, or the stream cannot read this way).
  /// The default reads nothing.
  virtual bool readSomeNow(boost::asio::mutable_buffer target, std::size_t& bytes, boost::system::error_code& error);

  /// Direct read (the stream's only reader, see above): as `readSome`, but the handler runs on
  /// the pool thread that found the stream readable, outside the stream's strand, and may take
  /// long. Never inline. `close()` fails it with operation_aborted; the pool's `stop` drops it
  /// unrun. The default is `readSome`.
  virtual void readSomeLater(boost::asio::mutable_buffer target, IoHandler&& handler);

  /// Writes every byte of the sequence (caller memory), in order.
  virtual void writeAll(std::vector<boost::asio::const_buffer>&& source, IoHandler&& handler) = 0;

  /// Writes what the socket takes at once of the sequence, on the calling thread and without
  /// blocking; returns the bytes written (a prefix of the sequence). Writes nothing (0, no error)
  /// while another write is queued or on the socket, once the stream is closing, and when the
  /// socket takes nothing now (its buffer is full). `error` is set when the socket failed (the
  /// bytes before the failure are counted). The caller calls it only while it has no write of
  /// its own queued, and continues the rest with `writeAll`. The default writes nothing.
  virtual std::size_t writeSomeNow(const std::vector<boost::asio::const_buffer>& source,
                                   boost::system::error_code& error);

  /// The pieces a `writeSomeNowLending` call may lend, and what it did with them.
  struct Lending {
    const std::size_t* pieces = nullptr;  // ascending indexes into the sequence
    std::size_t count = 0;
    std::size_t lent = 0;      // out: the first `lent` of them were lent (at least in part)
    std::uint64_t start = 0;   // out: the stream offset of the sequence's first byte
  };

  /// Whether `writeSomeNowLending` may lend pieces now (false by default).
  virtual bool lends() const;

  /// As `writeSomeNow`, but the pieces named in `lending` may be lent: the stream may refer to
  /// their memory after the call, until the partner has read their bytes. The default writes
  /// them as `writeSomeNow` does and lends nothing.
  virtual std::size_t writeSomeNowLending(const std::vector<boost::asio::const_buffer>& source, Lending& lending,
                                          boost::system::error_code& error);

  /// Sets `bytes` to a lower bound of the bytes of the stream the partner has read so far (its
  /// offset); false when the stream cannot tell (the default, or once closed).
  virtual bool partnerRead(std::uint64_t& bytes);

  /// Takes the blocks whose lent bytes the partner may not have read yet, from a writer that is
  /// done with the connection, and releases them once it has read them (never, when that cannot
  /// be known). Never blocks and never calls back. The default releases them at once.
  virtual void keepUntilRead(std::vector<framing::DataBlock>&& blocks);

  /// Installs the handler that `reportError` calls (replacing any earlier one).
  virtual void setErrorHandler(ErrorHandler&& handler) = 0;

  /// Posts a call of the error handler with `exception` to the pool (nothing without a handler).
  virtual void reportError(const common::TransportException& exception) = 0;

  /// Closes the stream (idempotent, never blocks). The future is ready once the socket is closed
  /// and every started operation has completed.
  virtual std::shared_future<void> close() = 0;

  /// Closes the stream as `close` does and posts `handler` to the pool once it is closed (at once
  /// when it is closed already).
  virtual void closeAsync(std::function<void()>&& handler) = 0;

  /// False once `close` was called.
  virtual bool isOpen() const = 0;

  /// The pool that runs this stream's handlers.
  virtual const std::shared_ptr<threadpool::IOServiceThreadpool>& pool() const = 0;
};

}  // namespace foundation::vorant::carrier::stream
