/*
 * Moves bytes between a socket and a list of memory pieces without blocking. Each round offers the
 * kernel a window of pieces from the cursor on, then advances the cursor past what was moved. The
 * piece it stopped in is trimmed in place, so a call made after false resumes at the exact byte.
 */
#include "platform/carrier/stream/detail/NativeTransfer.hpp"

#include <boost/asio/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace foundation::vorant::carrier::stream::detail {

namespace {

#ifdef IOV_MAX
constexpr std::size_t maxVectors = std::min<std::size_t>(1024, IOV_MAX);
#else
constexpr std::size_t maxVectors = 1024;
#endif

}  // namespace

bool NativeTransfer::step(int descriptor, bool receive, boost::system::error_code& error) {
  error.clear();
  while (next < pieces.size()) {
    msghdr message{};
    message.msg_iov = &pieces[next];
    message.msg_iovlen = std::min(maxVectors, pieces.size() - next);
    const ssize_t moved = receive ? ::recvmsg(descriptor, &message, MSG_DONTWAIT)
                                  : ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (moved < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      error.assign(errno, boost::asio::error::get_system_category());
      return true;
    }
    if (moved == 0) {
      if (!receive) return false;  // took nothing: wait until it takes more
      // reset() leaves out empty pieces, so a read of zero bytes can only mean that the peer ended
      // the stream.
      error = boost::asio::error::eof;
      return true;
    }
    bytes += static_cast<std::size_t>(moved);
    auto left = static_cast<std::size_t>(moved);
    // With pieces of 100 and 50 bytes, 120 moved bytes finish the first and leave the second 30
    // bytes, starting 20 further on.
    while (left > 0) {
      iovec& piece = pieces[next];
      if (left >= piece.iov_len) {
        left -= piece.iov_len;
        ++next;
      } else {
        piece.iov_base = static_cast<char*>(piece.iov_base) + left;
        piece.iov_len -= left;
        left = 0;
      }
    }
    if (!full) return true;
  }
  return true;
}

}  // namespace foundation::vorant::carrier::stream::detail
