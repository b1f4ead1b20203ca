#pragma once
// sendNow (internal to the byte stream): one non-blocking gathering write on a connected stream
// socket's descriptor (TCP or local), from the calling thread. The caller guarantees that the
// descriptor stays open during the call and that no other write runs on it meanwhile.
//
// Thread safety: a free function without state.

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <vector>

namespace foundation::vorant::carrier::stream::detail {

/// Buffers passed to one sendmsg call; longer sequences take several calls.
inline constexpr std::size_t sendNowMaxVectors = 64;

/// Writes what the socket takes at once of `source` (MSG_DONTWAIT, MSG_NOSIGNAL: a closed peer
/// gives EPIPE, never a signal) and returns the bytes written, a prefix of the sequence. A full
/// socket buffer ends the call without error; any other failure sets `error`.
std::size_t sendNow(int descriptor, const std::vector<boost::asio::const_buffer>& source,
                    boost::system::error_code& error);

}  // namespace foundation::vorant::carrier::stream::detail
