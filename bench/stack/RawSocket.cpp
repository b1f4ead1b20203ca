/*
 * Provides both ends of the plain-socket baseline: a server thread per connection that obeys
 * stream and echo commands, and the client functions that send those commands and time them.
 * RawServer opens its listeners and hands each accepted descriptor to serveConnection, while
 * rawStream and rawPingPong write a command whose fields serveConnection reads in the same order.
 * Numbers travel in host byte order, so both ends must run on the same kind of machine. A
 * connection can carry one command after another because each side consumes exactly the bytes the
 * command announced.
 */
#include "bench/stack/RawSocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace bench::stack {

namespace {

// Serves as the client's batch target and as the server's buffer size, so it is also the largest
// message the echo command accepts.
constexpr std::size_t batchBytes = 256 * 1024;
constexpr std::size_t recordHeader = 8;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Without this option small messages may be held back until earlier data is acknowledged, which
// would distort the round-trip times.
void noDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_un localAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero, copied by size() + 1 below, needs a place
  // as well.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("local socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Owns `fd`: every way out of the loop closes it. An unknown command, a failed transfer or an
// oversized echo ends the connection without an answer.
void serveConnection(int fd) {
  std::vector<char> buffer(batchBytes);
  for (;;) {
    char op = 0;
    if (!readAll(fd, &op, 1)) break;
    if (op == 'S') {
      std::uint64_t total = 0;
      if (!readAll(fd, &total, sizeof total)) break;
      while (total > 0) {
        // Asking for no more than `total` leaves the next command's bytes in the socket. With
        // 300000 bytes announced, a full first read takes 262144 and the next asks for at most
        // 37856.
        const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fd);
          return;
        }
        total -= static_cast<std::uint64_t>(n);
      }
      // Sent only after the last byte was read, so the client's clock covers reception and not
      // just its own writes.
      const char done = 'k';
      if (!writeAll(fd, &done, 1)) break;
    } else if (op == 'P') {
      std::uint32_t size = 0;
      std::uint64_t count = 0;
      if (!readAll(fd, &size, sizeof size) || !readAll(fd, &count, sizeof count)) break;
      // Must come before the loop, since readAll would otherwise write past the end of `buffer`.
      if (size > buffer.size()) break;
      bool ok = true;
      for (std::uint64_t i = 0; i < count && ok; ++i)
        ok = readAll(fd, buffer.data(), size) && writeAll(fd, buffer.data(), size);
      if (!ok) break;
    } else {
      break;
    }
  }
  ::close(fd);
}

}  // namespace

namespace {

// Repeats `step(bytes, length)` (a read or a write) until `length` bytes have passed.
template <class Byte, class Step>
bool transferAll(Byte* bytes, std::size_t length, Step step) {
  // One call may move fewer bytes than asked, so the pointer and the rest advance by what really
  // passed. An interrupted call is repeated; zero or another error gives false, and a length of 0
  // gives true without any call.
  while (length > 0) {
    const ssize_t n = step(bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t length) {
  return transferAll(static_cast<const char*>(data), length,
                     [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

bool readAll(int fd, void* data, std::size_t length) {
  return transferAll(static_cast<char*>(data), length, [fd](char* p, std::size_t n) { return ::read(fd, p, n); });
}

RawServer::RawServer(const std::string& localPath) : localPath_(localPath) {
  tcpListener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tcpListener_ < 0) fail("socket");
  int on = 1;
  ::setsockopt(tcpListener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(tcpListener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(tcpListener_, 128) != 0) fail("listen");
  // The bind above used port 0, which lets the kernel pick a free port; only getsockname can tell
  // which one it was.
  socklen_t length = sizeof address;
  ::getsockname(tcpListener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  // A socket file left at this path would make bind fail, so it is unlinked first.
  localListener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (localListener_ < 0) fail("socket");
  ::unlink(localPath.c_str());
  const sockaddr_un local = localAddress(localPath);
  if (::bind(localListener_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind " + localPath);
  if (::listen(localListener_, 128) != 0) fail("listen");

  // The threads start last because they read the listener descriptors through `this`, and a
  // constructor that threw with a running thread in `acceptors_` would terminate the process.
  acceptors_.emplace_back([this] { privateAcceptLoop(tcpListener_); });
  acceptors_.emplace_back([this] { privateAcceptLoop(localListener_); });
}

// Shutting the listeners down wakes the blocked accept calls. The descriptors are closed only
// after the joins, so that their numbers cannot be reused while a loop still accepts on them.
RawServer::~RawServer() {
  ::shutdown(tcpListener_, SHUT_RDWR);
  ::shutdown(localListener_, SHUT_RDWR);
  for (std::thread& t : acceptors_) t.join();
  ::close(tcpListener_);
  ::close(localListener_);
  ::unlink(localPath_.c_str());
}

void RawServer::privateAcceptLoop(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // listener shut down
    }
    if (listener == tcpListener_) noDelay(fd);
    // A connection lives until its client closes it; the client closes every connection before
    // it stops the server, so the detached thread ends before the process does.
    std::thread(serveConnection, fd).detach();
  }
}

// Any medium other than "tcp" means the local socket, and `port` is then ignored. The caller owns
// the returned descriptor and closes it.
int rawConnect(const std::string& medium, std::uint16_t port, const std::string& localPath) {
  if (medium == "tcp") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    noDelay(fd);
    return fd;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const sockaddr_un local = localAddress(localPath);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("connect " + localPath);
  return fd;
}

double rawStream(int fd, std::size_t payload, std::uint64_t count) {
  const std::size_t record = recordHeader + payload;
  // For a payload of 100 bytes a record is 108 bytes and 2427 of them fit, 262116 bytes in all. A
  // 1 MiB payload gives 0, raised to 1.
  const std::size_t perBatch = std::max<std::size_t>(1, batchBytes / record);
  std::vector<char> batch(perBatch * record, 'p');
  for (std::size_t i = 0; i < perBatch; ++i) {
    // Headers are written once and the batch is sent again unchanged, so the sequence restarts at
    // 0 in each batch.
    const std::uint32_t length = static_cast<std::uint32_t>(payload);
    const std::uint32_t sequence = static_cast<std::uint32_t>(i);
    std::memcpy(batch.data() + i * record, &length, 4);
    std::memcpy(batch.data() + i * record + 4, &sequence, 4);
  }
  const auto start = std::chrono::steady_clock::now();
  char command[9] = {'S'};
  // Includes the headers and must equal what the loop sends: with more announced the server would
  // keep waiting, with less it would take the remaining bytes for commands.
  const std::uint64_t total = record * count;
  std::memcpy(command + 1, &total, sizeof total);
  if (!writeAll(fd, command, sizeof command)) fail("raw stream");
  for (std::uint64_t sent = 0; sent < count;) {
    // The last batch may be shorter: 5000 records at 2427 per batch go out as 2427, 2427 and 146.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(perBatch, count - sent));
    // A record larger than a batch leaves in batch-sized writes.
    const char* p = batch.data();
    std::size_t left = n * record;
    while (left > 0) {
      // A 1 MiB payload makes a record of 1048584 bytes, which leaves as four full chunks and one
      // of 8 bytes.
      const std::size_t chunk = std::min(left, batchBytes);
      if (!writeAll(fd, p, chunk)) fail("raw stream");
      p += chunk;
      left -= chunk;
    }
    sent += n;
  }
  char done = 0;
  if (!readAll(fd, &done, 1)) fail("raw stream answer");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The command is packed without padding: the letter, the size at offset 1 and the count at offset
// 5. One message is under way at a time, and each sample spans the write and the complete echo.
std::vector<double> rawPingPong(int fd, std::size_t size, std::uint64_t count) {
  char command[13] = {'P'};
  const std::uint32_t size32 = static_cast<std::uint32_t>(size);
  std::memcpy(command + 1, &size32, sizeof size32);
  std::memcpy(command + 5, &count, sizeof count);
  if (!writeAll(fd, command, sizeof command)) fail("raw ping-pong");
  std::vector<char> message(size, 'q');
  std::vector<double> samples;
  samples.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!writeAll(fd, message.data(), size) || !readAll(fd, message.data(), size)) fail("raw ping-pong");
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return samples;
}

}  // namespace bench::stack
