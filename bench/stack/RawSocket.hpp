#pragma once
// The raw limit: plain sockets between the two processes, no library code on the path.
//
// Server (in the server process): one TCP listener on 127.0.0.1 (any free port) and one local
// stream socket listener at a given path; each accepted connection gets a thread that obeys
// one command at a time:
//   'S' u64 total     read `total` bytes with 256 KiB reads, then answer one byte;
//   'P' u32 size u64 count   echo `count` messages of `size` bytes.
// Client (in the benchmark): the same two operations, timed.
//
// The streamed bytes are records of an 8-byte header (length, sequence) and the payload, laid
// out once in a send batch of about 256 KiB and sent with one write per batch: the socket's own
// limit for that payload size, without per-record work.
//
// Thread safety: RawServer is started and stopped by one thread; the client functions use the
// descriptor they are given and nothing else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench::stack {

class RawServer {
 public:
  explicit RawServer(const std::string& localPath);
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  ~RawServer();

  std::uint16_t tcpPort() const { return port_; }

 private:
  void privateAcceptLoop(int listener);

  int tcpListener_ = -1;
  int localListener_ = -1;
  std::uint16_t port_ = 0;
  std::string localPath_;
  std::vector<std::thread> acceptors_;
};

/// A connected, blocking socket to the raw server: "tcp" (with TCP_NODELAY) or "local".
int rawConnect(const std::string& medium, std::uint16_t port, const std::string& localPath);

/// Streams `count` records of `payload` bytes and waits for the server's answer; seconds taken.
double rawStream(int fd, std::size_t payload, std::uint64_t count);

/// `count` round trips of `size` bytes; one round-trip time per trip, in microseconds.
std::vector<double> rawPingPong(int fd, std::size_t size, std::uint64_t count);

/// Writes or reads exactly `length` bytes; false when the connection ended.
bool writeAll(int fd, const void* data, std::size_t length);
bool readAll(int fd, void* data, std::size_t length);

}  // namespace bench::stack
