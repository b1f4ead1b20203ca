#pragma once
// Test support for the hardening suite: what a hostile or faulty partner looks like from the
// outside (raw frames and bytes on a local socket), the process's own figures (descriptors,
// resident memory, threads) and bounded waits.
//
// Thread safety: the free functions may be called from any thread; a RawPeer belongs to one
// thread at a time.

#include "platform/carrier/framing/FrameHeader.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/stream/StreamAPI.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "tests/support/FutureWaits.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator statistics (their header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hardening {

using namespace std::chrono_literals;
using Pool = foundation::vorant::threadpool::IOServiceThreadpool;
using foundation::vorant::carrier::stream::StreamAPI;
using FrameHeader = foundation::vorant::carrier::framing::FrameHeader;

/// Generous limit of every wait in this suite.
inline constexpr std::chrono::seconds waitLimit{30};

// ------------------------------------------------------------------------------------------------
// Figures of this process

/// Open descriptors of this process.
inline std::size_t openDescriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

/// The open descriptors with what they name, one per line (for failure messages).
inline std::string describeDescriptors() {
  std::string text;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return text;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[512] = {0};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    text += std::string(entry->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + "\n";
  }
  ::closedir(dir);
  return text;
}

/// A field of /proc/self/status ("VmRSS", "Threads"), as its first number.
inline long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

inline long residentKiB() { return statusField("VmRSS"); }
/// Bytes that the allocator holds in use (not counting what it keeps free for reuse), in KiB.
/// Returns its free memory to the system first, so that `residentKiB` afterwards shows little of
/// the allocator's own slack.
inline long heapInUseKiB() {
  ::malloc_trim(0);
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

/// The highest resident memory of the process so far.
inline long peakResidentKiB() { return statusField("VmHWM"); }
inline long threadCount() { return statusField("Threads"); }

/// Whether the process runs under AddressSanitizer or ThreadSanitizer (figures are larger there).
inline bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

/// Memory the program holds now, in KiB: resident memory, or under a sanitizer (whose quarantine
/// and shadow make resident memory say little) the bytes its allocator has handed out.
inline long memoryInUseKiB() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  return residentKiB();
#endif
}

/// What a sanitizer adds to resident memory beyond the program's own: AddressSanitizer keeps
/// freed memory in quarantine (256 MiB by default) and shadows what is in use.
inline long sanitizerSlackKiB() { return underSanitizer() ? 320 * 1024 : 0; }

/// How many times its own size memory that the program touches takes under ThreadSanitizer,
/// whose shadow is four times the memory it watches; 1 otherwise.
inline long shadowFactor() {
#if defined(__SANITIZE_THREAD__)
  return 5;
#else
  return 1;
#endif
}

/// Raises the soft descriptor limit to the hard one; answers the soft limit in force.
inline std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

/// Polls `condition` until it holds or `limit` passed; answers whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = waitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

/// Waits for a (possibly deferred) shared future on a thread of its own, at most `limit`;
/// whether it completed without an exception.
template <class T>
bool settleWithin(const std::shared_future<T>& future, std::chrono::milliseconds limit = waitLimit) {
  return test_support::settleWithin(future, limit);
}

// ------------------------------------------------------------------------------------------------
// Raw frames

/// The wire bytes of one frame: the 32-byte header, then label, tag and data. The header's
/// lengths are taken from the parts unless `dataLengthOverride` announces another data length.
inline std::string encodeFrame(std::uint8_t type, std::uint32_t streamID, std::uint64_t messageID, std::uint64_t index,
                               const std::string& label, const std::string& tag, const std::string& data,
                               std::optional<std::uint32_t> dataLengthOverride = std::nullopt, std::uint8_t domain = 2) {
  FrameHeader header;
  header.type = type;
  header.domain = domain;
  header.labelLength = static_cast<std::uint16_t>(label.size());
  header.streamID = streamID;
  header.messageID = messageID;
  header.index = index;
  header.tagLength = static_cast<std::uint32_t>(tag.size());
  header.dataLength = dataLengthOverride ? *dataLengthOverride : static_cast<std::uint32_t>(data.size());
  std::string bytes(FrameHeader::defaultFixedHeaderSize(), '\0');
  header.encode(bytes.data());
  return bytes + label + tag + data;
}

inline std::string startFrame(std::uint32_t streamID, std::uint64_t messageID, const std::string& name = "m",
                              const std::string& tag = "") {
  return encodeFrame(1, streamID, messageID, 0, name, tag, "");
}
inline std::string endFrame(std::uint32_t streamID, std::uint64_t index) {
  return encodeFrame(2, streamID, 0, index, "", "", "");
}
inline std::string rootFrame(std::uint32_t streamID, std::uint64_t index, const std::string& tag, const std::string& data) {
  return encodeFrame(26, streamID, 0, index, "", tag, data);
}
inline std::string routingFrame(std::uint32_t streamID, std::uint64_t index, const std::string& json) {
  return encodeFrame(25, streamID, 0, index, "", "", json);
}

// ------------------------------------------------------------------------------------------------
// A partner that writes raw bytes

/// One end of a local socket pair (blocking, close-on-exec) held as a plain descriptor, the
/// other end handed out as a native descriptor for the library's side.
class RawPeer {
 public:
  /// A socket pair; `other()` is the end for the library (taken over with `releaseOther`).
  RawPeer() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    fd_ = fds[0];
    other_ = fds[1];
  }
  /// Takes over a connected descriptor.
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() {
    close();
    if (other_ >= 0) ::close(other_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }
  int releaseOther() { return std::exchange(other_, -1); }

  /// Writes every byte (blocking, bounded by the send timeout); false on failure.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sendByte(std::uint8_t byte) { return send(std::string(1, static_cast<char>(byte))); }

  /// One byte within `limit`; empty on time-out or end of stream.
  std::optional<std::uint8_t> receiveByte(std::chrono::milliseconds limit = waitLimit) {
    if (!waitReadable(limit)) return std::nullopt;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n != 1) return std::nullopt;
    return byte;
  }

  /// Whether the library closed its end within `limit` (reads and drops whatever arrives first).
  bool closedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !waitReadable(left)) return false;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool waitReadable(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    return rc == 1;
  }

  int fd_ = -1;
  int other_ = -1;
};

/// A medium over a connected local socket descriptor, for AsyncStream.
struct LocalMedium {
  LocalMedium(boost::asio::io_context& io, int fd) : socket_(io, boost::asio::local::stream_protocol(), fd) {}
  boost::asio::local::stream_protocol::socket& socket() { return socket_; }
  boost::asio::local::stream_protocol::socket socket_;
};

/// The library's byte stream over the descriptor `fd` (taken over).
inline std::shared_ptr<StreamAPI> byteStreamOver(const std::shared_ptr<Pool>& pool, int fd) {
  return foundation::vorant::carrier::stream::AsyncStream<LocalMedium>::create(
      std::make_shared<LocalMedium>(pool->ioContext(), fd), pool);
}

}  // namespace hardening
