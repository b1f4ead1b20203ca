// What the local socket itself can carry with and without the sender's copy: large messages
// through a local socket pair, the sender writing them (the kernel copies every byte into the
// socket, as the library's asynchronous write path still does) or splicing them (`vmsplice` of
// the message's pages into a pipe, then `splice` into the socket: the socket refers to the
// sender's pages, and the receiver's read is the only copy). The receiver reads each message whole
// into one of a few message-sized buffers, as a transport that keeps every message must.
//
// It also shows the fact that a spliced send would have to be built on: the sender's pages stay
// referred to until the partner has read them, and the socket's output queue length
// (`SIOCOUTQ`) tells when that is. A spliced message may be given back (its pages reused) only
// once the queue has drained past its last byte; before that, writing to it changes what the
// partner reads.
//
// Two more questions it answers: whether the pages of the message and of the receiver's buffers
// being huge pages (2 MiB, `--pages huge`, or `both` to run small and huge in turns) changes
// either copy, and what happens when several pairs send the same message at once (`--pairs N`,
// as a server that sends one message to several partners): with a spliced send every pair takes
// and drops references to the message's pages, and a huge page has one count for all of them.
//
// Not a test and not run by CTest. Usage:
//   bench_local_send_probe [--sizes 65536,1048576] [--mib 3000] [--runs 5] [--buffer 2097152]
//                          [--pages small|huge|both] [--pairs 1]
// Each case prints the median and the range of its runs in MB/s (1 MB = 1e6 B), over all pairs.

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct Options {
  std::vector<std::size_t> sizes{64 * 1024, 1024 * 1024};
  std::size_t mib = 3000;  // bytes per run, in MiB (over all pairs)
  int runs = 5;
  int buffer = 2 * 1024 * 1024;  // asked for on both ends, as the library's local streams do
  std::vector<bool> hugePages{false};  // the page kinds to run, in turns
  int pairs = 1;
};

// Memory for a message or a receive buffer, on small pages or (where the system grants them)
// huge pages: a mapping of its own that starts on a huge page, advised one way or the other and
// written once, so that its pages exist before a run.
class Region {
 public:
  static constexpr std::size_t hugePage = 2 * 1024 * 1024;

  Region(std::size_t size, bool huge) : length_((size + hugePage - 1) / hugePage * hugePage) {
    void* mapped = ::mmap(nullptr, length_ + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) fail("mmap");
    mapped_ = static_cast<char*>(mapped);
    const auto at = reinterpret_cast<std::uintptr_t>(mapped_);
    start_ = mapped_ + (hugePage - at % hugePage) % hugePage;
    ::madvise(start_, length_, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::memset(start_, 0, length_);
  }
  ~Region() { ::munmap(mapped_, length_ + hugePage); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  char* data() const { return start_; }

 private:
  std::size_t length_;
  char* mapped_ = nullptr;
  char* start_ = nullptr;
};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Pair {
  Descriptor sender, receiver;
};

Pair localPair(int buffer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
  Pair pair{Descriptor(fds[0]), Descriptor(fds[1])};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  return pair;
}

void writeAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

// The pipe's capacity bounds one vmsplice; the rest of the message follows in further rounds.
void spliceAll(int pipeIn, int pipeOut, int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    iovec part{const_cast<char*>(bytes), length};
    const ssize_t queued = ::vmsplice(pipeIn, &part, 1, 0);
    if (queued < 0 && errno == EINTR) continue;
    if (queued <= 0) fail("vmsplice");
    for (ssize_t left = queued; left > 0;) {
      const ssize_t moved = ::splice(pipeOut, nullptr, fd, nullptr, static_cast<std::size_t>(left), SPLICE_F_MOVE);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) fail("splice");
      left -= moved;
    }
    bytes += queued;
    length -= static_cast<std::size_t>(queued);
  }
}

void readWhole(int fd, char* into, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::read(fd, into, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("read");
    into += n;
    length -= static_cast<std::size_t>(n);
  }
}

struct Pipe {
  Descriptor in, out;
};

Pipe spliceStage(std::size_t capacity) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  Pipe pipe{Descriptor(fds[1]), Descriptor(fds[0])};
  // The system caps it (pipe-max-size); a smaller pipe only means more rounds per message.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(capacity, 1 << 20)));
  return pipe;
}

// One run: `pairs` local socket pairs at once, each carrying `count` messages of `size` bytes,
// all from the same message; MB/s over all pairs from the first send to the last byte read. Each
// receiver checks each message's first and last byte, so that a broken transfer cannot pass for a
// fast one.
double run(bool spliced, bool huge, std::size_t size, std::size_t count, const Options& options) {
  Region message(size, huge);
  for (std::size_t i = 0; i < size; ++i) message.data()[i] = static_cast<char>('a' + i % 23);
  std::vector<Pair> pairs;
  for (int p = 0; p < options.pairs; ++p) pairs.push_back(localPair(options.buffer));
  std::atomic<bool> intact{true};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (Pair& pair : pairs) {
    threads.emplace_back([&, receiver = pair.receiver.get()] {
      std::vector<std::unique_ptr<Region>> kept;
      for (int k = 0; k < 4; ++k) kept.push_back(std::make_unique<Region>(size, huge));
      for (std::size_t m = 0; m < count; ++m) {
        char* into = kept[m % kept.size()]->data();
        readWhole(receiver, into, size);
        if (into[0] != message.data()[0] || into[size - 1] != message.data()[size - 1]) intact = false;
      }
    });
    threads.emplace_back([&, sender = pair.sender.get()] {
      const Pipe pipe = spliceStage(size);
      for (std::size_t m = 0; m < count; ++m) {
        if (spliced) {
          spliceAll(pipe.in.get(), pipe.out.get(), sender, message.data(), size);
        } else {
          writeAll(sender, message.data(), size);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!intact) throw std::runtime_error("a message arrived changed");
  return static_cast<double>(size) * static_cast<double>(count) * options.pairs / seconds / 1e6;
}

// The output queue of a spliced message before and after the partner read it.
void showQueueDrain(std::size_t size, int buffer) {
  Pair pair = localPair(buffer);
  const Pipe pipe = spliceStage(size);
  std::vector<char> message(size, 'q');
  spliceAll(pipe.in.get(), pipe.out.get(), pair.sender.get(), message.data(), size);
  int queued = 0;
  if (::ioctl(pair.sender.get(), SIOCOUTQ, &queued) != 0) fail("ioctl SIOCOUTQ");
  std::vector<char> into(size);
  readWhole(pair.receiver.get(), into.data(), size / 2);
  int halfRead = 0;
  ::ioctl(pair.sender.get(), SIOCOUTQ, &halfRead);
  readWhole(pair.receiver.get(), into.data() + size / 2, size - size / 2);
  int drained = 0;
  ::ioctl(pair.sender.get(), SIOCOUTQ, &drained);
  std::printf("output queue of one spliced %zu-byte message: %d bytes sent, %d after half was read, %d after all\n",
              size, queued, halfRead, drained);
}

std::vector<std::size_t> parseSizes(std::string_view text) {
  std::vector<std::size_t> sizes;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    sizes.push_back(std::stoul(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  for (std::size_t size : sizes) {
    if (size == 0) throw std::invalid_argument("--sizes: every size must be at least one byte");
  }
  return sizes;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--sizes") {
      options.sizes = parseSizes(value);
    } else if (arg == "--mib") {
      options.mib = std::max<std::size_t>(1, std::stoul(value));
    } else if (arg == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (arg == "--buffer") {
      options.buffer = std::stoi(value);
    } else if (arg == "--pages") {
      const std::string_view pages = value;
      if (pages == "small") {
        options.hugePages = {false};
      } else if (pages == "huge") {
        options.hugePages = {true};
      } else if (pages == "both") {
        options.hugePages = {false, true};
      } else {
        throw std::invalid_argument("--pages: small, huge or both");
      }
    } else if (arg == "--pairs") {
      options.pairs = std::max(1, std::stoi(value));
    } else {
      throw std::invalid_argument("unknown option " + std::string(arg));
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    std::printf("local socket pairs: %d at once, %d-byte buffers asked for, %zu MiB per run, %d runs per case\n",
                options.pairs, options.buffer, options.mib, options.runs);
    for (std::size_t size : options.sizes) {
      const std::size_t count = std::max<std::size_t>(1, (options.mib << 20) / size / options.pairs);
      // The cases take turns, so that all see the same stretches of the machine.
      const std::size_t kinds = options.hugePages.size();
      std::vector<std::vector<double>> rates(2 * kinds);
      for (int r = 0; r < options.runs; ++r) {
        for (std::size_t c = 0; c < rates.size(); ++c)
          rates[c].push_back(run(c % 2 != 0, options.hugePages[c / 2], size, count, options));
      }
      for (std::size_t c = 0; c < rates.size(); ++c) {
        std::vector<double>& these = rates[c];
        std::sort(these.begin(), these.end());
        std::printf("%8zu B  %-8s %-11s  %7.0f MB/s  [%.0f .. %.0f]\n", size, c % 2 != 0 ? "spliced" : "written",
                    options.hugePages[c / 2] ? "huge pages" : "small pages", these[these.size() / 2], these.front(),
                    these.back());
      }
    }
    showQueueDrain(options.sizes.back(), options.buffer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_local_send_probe: %s\n", e.what());
    return 1;
  }
  return 0;
}
