#pragma once
// SplicePipe (internal to the byte stream): sends a sequence of buffers on a local stream
// socket's descriptor without copying the pieces it is allowed to lend. Such a piece is
// `vmsplice`d from its pages into a pipe and then `splice`d from the pipe into the socket, so
// that the socket refers to the caller's pages until the partner has read them; the other pieces
// go with a plain non-blocking sendmsg (sendNow).
//
// One pipe per thread (`forThisThread`), not per connection: the pipe is empty between calls, so
// it serves every socket the thread writes to, and the system counts a pipe's whole size against
// its user's pipe quota, which a pipe of 1 MiB per connection would use up after a few dozen
// connections (and with it the room of every other pipe that user makes).
//
// Rules it keeps:
//   - the pipe is empty between calls: bytes the socket did not take are taken out of the pipe
//     again (spliced to /dev/null, or read into scratch; when neither empties it, it is closed)
//     and do not count as sent;
//   - `splice` has no MSG_NOSIGNAL: SIGPIPE is blocked on the calling thread around the splices,
//     and one that an EPIPE raised is taken (zero-timeout sigtimedwait) before the mask is
//     restored, unless one was pending already;
//   - the pipe is made on the first piece to lend (F_SETPIPE_SZ up to 1 MiB); when making it, or
//     a vmsplice or splice, fails for another reason than a full socket or the connection's end,
//     the rest of the call goes the plain way and `failed` tells the caller, who lends nothing
//     more on that connection. A pipe closed on a failure is made again by a later call.
//
// Ownership: the pipe's descriptors belong to it (a thread's, until the thread ends); the
// socket's descriptor to the caller, who keeps it open during `send`.
//
// Thread safety: an instance is used by one thread at a time; `forThisThread`'s by its thread.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <vector>

namespace foundation::vorant::carrier::stream::detail {

class SplicePipe {
 public:
  /// Largest pipe asked for; one vmsplice moves at most the pipe's capacity.
  static constexpr std::size_t maxPipeBytes = 1024 * 1024;

  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  /// The calling thread's pipe.
  static SplicePipe& forThisThread();

  /// Writes what the socket takes at once of `source` and returns the bytes written (a prefix).
  /// `lendable` (ascending indexes into `source`, `count` of them) are the pieces that may be
  /// lent; `lent` is set to how many of them, from the first, were spliced (at least in part).
  /// A full socket ends the call without error; a failure of the socket sets `error`; `failed`
  /// is set when splicing failed and the rest went the plain way.
  std::size_t send(int descriptor, const std::vector<boost::asio::const_buffer>& source, const std::size_t* lendable,
                   std::size_t count, std::size_t& lent, bool& failed, boost::system::error_code& error);

  /// Whether the pipe is open now (for tests).
  bool open() const { return in_ >= 0; }

  /// Closes the pipe (idempotent); a later `send` makes it again.
  void close();

 private:
  enum class Outcome { done, full, ended, fallback };

  bool privateOpen();
  // Splices `length` bytes from `bytes`; `moved` is what the socket took.
  Outcome privateSplice(int descriptor, const char* bytes, std::size_t length, std::size_t& moved,
                        boost::system::error_code& error);
  // Empties the pipe of `left` bytes; closes it when it cannot.
  void privateDrain(std::size_t left);

  int in_ = -1;   // the pipe's write end (vmsplice)
  int out_ = -1;  // the pipe's read end (splice into the socket)
  std::size_t capacity_ = 0;
  std::vector<boost::asio::const_buffer> run_;  // scratch: the plain pieces of one sendmsg run
};

}  // namespace foundation::vorant::carrier::stream::detail
