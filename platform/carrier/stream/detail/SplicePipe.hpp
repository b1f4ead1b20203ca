#pragma once
// SplicePipe (internal to the byte stream): sends a sequence of buffers on a local stream
// socket's descriptor without copying the pieces it is allowed to lend. Such a piece is
// `vmsplice`d from its pages into a pipe of the connection's own and then `splice`d from the pipe
// into the socket, so that the socket refers to the caller's pages until the partner has read
// them; the other pieces go with a plain non-blocking sendmsg (sendNow).
//
// Rules it keeps:
//   - the pipe is empty between calls: bytes the socket did not take are taken out of the pipe
//     again (spliced to /dev/null, or read into scratch) and do not count as sent;
//   - `splice` has no MSG_NOSIGNAL: SIGPIPE is blocked on the calling thread around the splices,
//     and one that an EPIPE raised is taken (zero-timeout sigtimedwait) before the mask is
//     restored, unless one was pending already;
//   - the pipe is made on the first piece to lend (F_SETPIPE_SZ up to 1 MiB); when making it, or
//     a vmsplice or splice, fails for another reason than a full socket or the connection's end,
//     the pipe is closed and every later piece goes the plain way.
//
// Ownership: the pipe's descriptors belong to it; the socket's descriptor to the caller, who
// keeps it open during `send`.
//
// Thread safety: one thread at a time (the byte stream's one direct writer, or its close).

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

  /// Writes what the socket takes at once of `source` and returns the bytes written (a prefix).
  /// `lendable` (ascending indexes into `source`, `count` of them) are the pieces that may be
  /// lent; `lent` is set to how many of them, from the first, were spliced (at least in part).
  /// A full socket ends the call without error; a failure of the socket sets `error`.
  std::size_t send(int descriptor, const std::vector<boost::asio::const_buffer>& source, const std::size_t* lendable,
                   std::size_t count, std::size_t& lent, boost::system::error_code& error);

  /// False once splicing failed: every piece goes the plain way.
  bool usable() const { return !failed_; }

  /// Closes the pipe (idempotent); a later `send` writes the plain way.
  void close();

 private:
  enum class Outcome { done, full, ended, fallback };

  bool privateOpen();
  // Splices `length` bytes from `bytes`; `moved` is what the socket took.
  Outcome privateSplice(int descriptor, const char* bytes, std::size_t length, std::size_t& moved,
                        boost::system::error_code& error);
  // Empties the pipe of `left` bytes; false when it could not (the pipe is then closed).
  bool privateDrain(std::size_t left);

  int in_ = -1;   // the pipe's write end (vmsplice)
  int out_ = -1;  // the pipe's read end (splice into the socket)
  std::size_t capacity_ = 0;
  bool failed_ = false;
  bool closed_ = false;
  std::vector<boost::asio::const_buffer> run_;  // scratch: the plain pieces of one sendmsg run
};

}  // namespace foundation::vorant::carrier::stream::detail
