/*
 * Writes a buffer sequence to a socket in batches, each described by an array on the stack, and
 * stops at the first batch that is not taken whole.
 */
#include "platform/carrier/stream/detail/SendNow.hpp"

#include <boost/asio/error.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace foundation::vorant::carrier::stream::detail {

namespace {
#ifdef IOV_MAX
constexpr std::size_t maxVectors = std::min<std::size_t>(sendNowMaxVectors, IOV_MAX);
#else
constexpr std::size_t maxVectors = sendNowMaxVectors;
#endif
}  // namespace

std::size_t sendNow(int descriptor, const std::vector<boost::asio::const_buffer>& source,
                    boost::system::error_code& error) {
  error.clear();
  std::size_t sent = 0;
  std::size_t next = 0;
  while (next < source.size()) {
    iovec vectors[maxVectors];
    // With a limit of 64, 100 buffers go out as a batch of 64 and then one of 36.
    const std::size_t count = std::min(maxVectors, source.size() - next);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i].iov_base = const_cast<void*>(source[next + i].data());
      vectors[i].iov_len = source[next + i].size();
      offered += vectors[i].iov_len;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t written = 0;
    do {
      written = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = boost::system::error_code(errno, boost::asio::error::get_system_category());
      }
      // Bytes from earlier batches still count here, so a caller can get a non-zero result
      // together with an error.
      return sent;
    }
    sent += static_cast<std::size_t>(written);
    // A short write may end inside a buffer, so the caller must find its resume point from the
    // byte count. A batch of only empty buffers offers 0 bytes and does not stop the loop here.
    if (static_cast<std::size_t>(written) < offered) return sent;
    next += count;
  }
  return sent;
}

}  // namespace foundation::vorant::carrier::stream::detail
