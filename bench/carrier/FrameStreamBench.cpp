// Frame stream throughput over a local socket pair and TCP loopback, for 100-byte and 1 MiB
// frames, beside two plain socket loops measured in the same run:
//   - "socket, write per frame": one blocking write() per frame of the same size (header incl.),
//     a reader draining with 256 KiB reads: what a naive sender costs;
//   - "socket, 256 KiB writes": the same bytes in 256 KiB writes: the socket's own limit.
// The frame stream case writes frames from one thread (one TaggedFrame per frame, its data
// copied once into a fresh buffer, as a serializer does) with a window of two outstanding flushes,
// and reads them on the other side with readAllFrames (continuous) or chained readFrame calls
// (one frame per call, as the message layer reads).
//
// Usage: bench_carrier_frame_stream [seconds per case, default 1]

#include "bench/support/PlainSockets.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/stream/FrameStream.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::carrier::stream::AsyncStream;
using foundation::vorant::carrier::stream::FrameStream;
using foundation::vorant::carrier::stream::StreamAPI;
using foundation::vorant::common::DomainType;
using foundation::vorant::threadpool::IOServiceThreadpool;
using Clock = std::chrono::steady_clock;

using bench_support::Medium;
using bench_support::socketPair;

struct Result {
  double seconds;
  std::uint64_t frames;
  std::uint64_t payloadBytes;
};

void print(const char* medium, std::size_t size, const char* what, const Result& r) {
  std::printf("%-5s %8zu B  %-34s %12.0f frames/s %10.1f MB/s\n", medium, size, what, r.frames / r.seconds,
              r.payloadBytes / r.seconds / 1e6);
  std::fflush(stdout);
}

std::uint64_t framesFor(std::size_t size, double seconds) {
  // Roughly `seconds` of work at a few GB/s for large frames, a few million frames/s for small.
  const double perSecond = size >= 65536 ? 3e9 / double(size) : 3e6;
  return std::max<std::uint64_t>(64, static_cast<std::uint64_t>(perSecond * seconds));
}

// Plain blocking sockets: writer thread and reader thread, `chunk` bytes per write.
template <class Socket>
Result plainSocket(std::size_t frameBytes, std::uint64_t frames, std::size_t chunk) {
  const std::uint64_t total = frameBytes * frames;
  return {bench_support::plainStreamSeconds<Socket>(total, std::max(chunk, frameBytes)), frames, total};
}

template <class Socket>
Result frameStream(std::size_t size, std::uint64_t frames, bool continuous) {
  auto pool = IOServiceThreadpool::create(4);
  auto [sa, sb] = socketPair<Socket>(pool->ioContext());
  auto a = AsyncStream<Medium<Socket>>::create(std::make_shared<Medium<Socket>>(std::move(sa)), pool);
  auto b = AsyncStream<Medium<Socket>>::create(std::make_shared<Medium<Socket>>(std::move(sb)), pool);
  const framing::FrameContext context{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};
  auto writer = FrameStream::create(DomainType::Message, a, context, context);
  auto reader = FrameStream::create(DomainType::Message, b, context, context);

  std::promise<void> done;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto onFrame = std::make_shared<std::function<void(std::unique_ptr<framing::Frame>&&, bool)>>();
  auto arrived = [received, frames, &done](std::unique_ptr<framing::Frame>& frame, bool error) {
    if (error || !frame) return false;
    if (received->fetch_add(1) + 1 == frames) done.set_value();
    return true;
  };
  if (continuous) {
    reader->readAllFrames([arrived](std::unique_ptr<framing::Frame>&& frame, bool error) mutable {
      arrived(frame, error);
    });
  } else {
    std::weak_ptr<FrameStream> weakReader = reader;
    *onFrame = [arrived, onFrame, weakReader](std::unique_ptr<framing::Frame>&& frame, bool error) mutable {
      if (!arrived(frame, error)) return;
      if (auto r = weakReader.lock()) r->readFrame([onFrame](std::unique_ptr<framing::Frame>&& f, bool e) { (*onFrame)(std::move(f), e); });
    };
    reader->readFrame([onFrame](std::unique_ptr<framing::Frame>&& f, bool e) { (*onFrame)(std::move(f), e); });
  }

  const std::string payload(size, 'p');
  const std::uint64_t window = size >= 65536 ? 8 : 4096;
  const auto start = Clock::now();
  std::future<bool> previous;
  for (std::uint64_t i = 0; i < frames; ++i) {
    framing::DataBlock data = framing::DataBlock::allocate(size);
    std::memcpy(data.buffer.get(), payload.data(), size);
    writer->writeFrame(std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, 1001, "bench",
                                                              std::move(data), i));
    if ((i + 1) % window == 0) {
      auto current = writer->flush();
      if (previous.valid()) previous.wait();
      previous = std::move(current);
    }
  }
  if (done.get_future().wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "frames did not arrive\n");
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer->terminate().wait_for(std::chrono::seconds(30));
  reader->terminate().wait_for(std::chrono::seconds(30));
  *onFrame = nullptr;
  writer.reset();
  reader.reset();
  pool->stop();
  return {seconds, frames, frames * size};
}

template <class Socket>
void runMedium(const char* name, double seconds) {
  for (std::size_t size : {std::size_t{100}, std::size_t{1024 * 1024}}) {
    const std::uint64_t frames = framesFor(size, seconds);
    const std::size_t frameBytes = size + framing::FrameHeader::defaultFixedHeaderSize() + 5;
    Result fs = frameStream<Socket>(size, frames, true);
    print(name, size, "FrameStream, readAllFrames", fs);
    Result single = frameStream<Socket>(size, frames, false);
    print(name, size, "FrameStream, chained readFrame", single);
    Result perFrame = plainSocket<Socket>(frameBytes, frames, frameBytes);
    perFrame.payloadBytes = frames * size;
    print(name, size, "socket, write per frame", perFrame);
    Result bulk = plainSocket<Socket>(frameBytes, frames, 256 * 1024);
    bulk.payloadBytes = frames * size;
    print(name, size, "socket, 256 KiB writes", bulk);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::printf("MB/s counts payload bytes (1 MB = 1e6 B); frames carry a 32-byte header and a 5-byte tag.\n");
  runMedium<asio::local::stream_protocol::socket>("local", seconds);
  runMedium<asio::ip::tcp::socket>("tcp", seconds);
  return 0;
}
