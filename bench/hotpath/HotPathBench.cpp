// The hot path of one envelope, measured below the exchange: SerializationStream →
// AsyncMessageStream → FrameStream → byte stream, over a local socket pair and TCP loopback,
// into the same stack on the other end. Plain socket loops in the same run give the limits.
//
// Cases (each for 100-byte and 1 MiB payloads, over "local" and "tcp"):
//   - "envelopes": one thread writes envelopes (`writeEnvelope`: start, routing, root and end
//     frame) with a window of two outstanding flushes; the other end reads them with
//     `readAllEnvelopes`. The test message keeps its payload in one owned block: the writer copies
//     it once into the root frame, the reader takes the frame's block without a copy.
//   - "messages": the same four frames written straight to the message stream and read with
//     `readAllMessages` (the message layer without serialization).
//   - "socket, 256 KiB writes": the same bytes over blocking sockets in 256 KiB writes.
// Round trip: a request envelope of 100 B answered by a reply envelope from the other end's read
// handler, one at a time, p50 and p99, beside a plain 64-byte ping-pong of two blocking threads.
// Heap allocations: every throughput line also gives the heap allocations (operator new) per
// item, made by the writing thread and by all threads of the process (both ends, the pool's
// threads included), counted by the replaced global operator new of this program.
// Idle memory: resident memory added per connection end (one serialization stack with its
// continuous reader armed) for many idle connections, fresh, after one envelope each way and
// after a burst of 256 KiB each way (measured after malloc_trim, so that memory the heap keeps
// free for later does not count).
//
// Usage: bench_hotpath [seconds per case, default 1] [cases: a word of e m r i, default all;
//        S: 100-byte payloads only, L: 1 MiB only; l: local socket only, t: TCP only]

#include "foundation/message_services/transport/layers/message/AsyncMessageStream.hpp"
#include "foundation/message_services/transport/layers/message/MessageStartEnd.hpp"
#include "foundation/message_services/transport/layers/serialization/Registry.hpp"
#include "foundation/message_services/transport/layers/serialization/RoutingSerializer.hpp"
#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "bench/support/PlainSockets.hpp"
#include "platform/carrier/framing/TaggedFrame.hpp"
#include "platform/carrier/stream/AsyncStream.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/exchange/Envelope.hpp"
#include "platform/exchange/Message.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/smart_ptr/make_shared.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Heap allocation counts: the global operator new of this program counts every call, in all and
// on the calling thread.

namespace {
std::atomic<std::uint64_t> allocationsInAll{0};
thread_local std::uint64_t allocationsOnThisThread = 0;

void* countedAllocation(std::size_t size) {
  allocationsInAll.fetch_add(1, std::memory_order_relaxed);
  ++allocationsOnThisThread;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

namespace asio = boost::asio;
namespace framing = foundation::vorant::carrier::framing;
namespace exchange = foundation::msg_svc::exchange;
namespace msg = foundation::msg_svc::transport::layers::message;
namespace ser = foundation::msg_svc::transport::layers::serialization;
using foundation::msg_svc::transport::layers::session::SessionType;
using foundation::vorant::carrier::stream::AsyncStream;
using foundation::vorant::carrier::stream::StreamAPI;
using foundation::vorant::threadpool::IOServiceThreadpool;
using Clock = std::chrono::steady_clock;
using MessagePtr = ser::SerializationStream::MessagePtr;
using EnvelopePtr = ser::SerializationStream::EnvelopePtr;

// ---------------------------------------------------------------------------------------------
// The test message and its serializer

class BlobMessage : public exchange::Message {
 public:
  explicit BlobMessage(framing::DataBlock payload) : payload_(std::move(payload)) {}
  std::string_view payload() const { return payload_.view(); }

 private:
  framing::DataBlock payload_;
};

using MessageSerializer = ser::SerializationStream::MessageSerializer;

class BlobSerializer : public MessageSerializer {
 public:
  BlobSerializer() : MessageSerializer("b:Blob", typeid(BlobMessage), {1, 0}) {}

  std::uint64_t serialize(const MessagePtr& message, unsigned streamID, std::uint64_t frameIndex,
                          const std::shared_ptr<msg::MessageStream>& stream, const std::shared_ptr<const ser::Registry>&,
                          const ser::SerializationContext&) const override {
    const auto& blob = static_cast<const BlobMessage&>(*message);
    stream->writeFrame(std::make_unique<framing::TaggedFrame>(framing::FrameType::Root, streamID, tag(),
                                                              framing::DataBlock::copyOf(blob.payload()), frameIndex));
    return frameIndex + 1;
  }

  MessagePtr deserialize(std::uint64_t frameIndex, const std::unique_ptr<msg::Message>& message,
                         const std::shared_ptr<const ser::Registry>&, const ser::SerializationContext&) const override {
    const msg::Message::FramePtr frame = std::move(message->moveFrame(frameIndex));
    return boost::make_shared<BlobMessage>(frame->dataBlock());
  }
};

std::shared_ptr<const ser::Registry> registry() {
  static const std::shared_ptr<const ser::Registry> instance = [] {
    auto r = std::make_shared<ser::Registry>();
    r->insert(std::make_shared<ser::RoutingSerializer>());
    r->insert(std::make_shared<BlobSerializer>());
    return r;
  }();
  return instance;
}

exchange::Envelope envelopeOf(std::size_t size, std::uint32_t streamID = 0) {
  framing::DataBlock payload = framing::DataBlock::allocate(size);
  std::memset(payload.buffer.get(), 'p', size);
  exchange::Routing routing(exchange::Address("ServerExchange", "/Bench/Queue"),
                            exchange::Address("ClientExchange", "/Bench/Source"), exchange::IDType(26, 3), false);
  return exchange::Envelope(boost::make_shared<BlobMessage>(std::move(payload)), std::move(routing), streamID);
}

// ---------------------------------------------------------------------------------------------
// Sockets and stacks

using bench_support::LocalSocket;
using bench_support::Medium;
using bench_support::TcpSocket;
using bench_support::socketPair;

const framing::FrameContext frameContext{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};

struct End {
  std::shared_ptr<msg::AsyncMessageStream> messages;
  std::shared_ptr<ser::SerializationStream> serialization;

  void terminate() {
    if (serialization) {
      serialization->terminate().wait_for(std::chrono::seconds(30));
    } else if (messages) {
      messages->terminate().wait_for(std::chrono::seconds(30));
    }
    serialization.reset();
    messages.reset();
  }
};

template <class Socket>
std::pair<End, End> stackPair(const std::shared_ptr<IOServiceThreadpool>& pool, bool serializing) {
  auto [sa, sb] = socketPair<Socket>(pool->ioContext());
  std::pair<End, End> ends;
  for (auto [end, socket] : {std::pair{&ends.first, &sa}, std::pair{&ends.second, &sb}}) {
    auto bytes = AsyncStream<Medium<Socket>>::create(std::make_shared<Medium<Socket>>(std::move(*socket)), pool);
    end->messages = msg::AsyncMessageStream::create(bytes, frameContext, frameContext);
    if (serializing) {
      end->serialization = ser::SerializationStream::create(end->messages, ser::SerializationContext(true),
                                                            registry(), SessionType::Server, "", "", "");
    }
  }
  return ends;
}

struct Result {
  double seconds;
  std::uint64_t count;
  std::uint64_t payloadBytes;
  double writerSeconds = 0;  // time the writing thread spent in writes, flush waits excluded
  // Heap allocations during the run, by the writing thread and by all threads (0: not counted).
  std::uint64_t writerAllocations = 0;
  std::uint64_t allAllocations = 0;
};

void print(const char* medium, std::size_t size, const char* what, const Result& r, const char* unit) {
  std::printf("%-5s %8zu B  %-28s %12.0f %s/s %10.1f MB/s", medium, size, what, r.count / r.seconds, unit,
              r.payloadBytes / r.seconds / 1e6);
  if (r.writerSeconds > 0) std::printf("   (writer busy %3.0f%%)", 100 * r.writerSeconds / r.seconds);
  if (r.allAllocations > 0) {
    std::printf("   allocations per %s: writer %.2f, all %.2f", unit, double(r.writerAllocations) / r.count,
                double(r.allAllocations) / r.count);
  }
  std::printf("\n");
  std::fflush(stdout);
}

std::uint64_t countFor(std::size_t size, double seconds) {
  const double perSecond = size >= 65536 ? 3e9 / double(size) : 1.5e6;
  return std::max<std::uint64_t>(64, static_cast<std::uint64_t>(perSecond * seconds));
}

// Writes `count` items with `writeOne`, flushing every `window` items and waiting for the flush
// before the previous one, so that at most two windows are on their way.
// Returns the seconds spent outside the flush waits.
template <class Flush, class WriteOne>
double writeWindowed(std::uint64_t count, std::uint64_t window, Flush&& flush, WriteOne&& writeOne) {
  std::future<bool> previous;
  Clock::duration waiting{};
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    writeOne(i);
    if ((i + 1) % window == 0) {
      auto current = flush();
      const auto waitStart = Clock::now();
      if (previous.valid()) previous.wait();
      waiting += Clock::now() - waitStart;
      previous = std::move(current);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start - waiting).count();
}

void waitArrived(std::promise<void>& done) {
  if (done.get_future().wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
    std::fprintf(stderr, "not everything arrived\n");
    std::exit(1);
  }
}

// Writes `count` items of `size` payload bytes (windowed), waits until `done` says all have
// arrived, and ends both ends.
template <class Flush, class WriteOne>
Result timedRun(End& writer, End& reader, std::size_t size, std::uint64_t count, std::promise<void>& done,
                Flush&& flush, WriteOne&& writeOne) {
  const std::uint64_t allBefore = allocationsInAll.load(std::memory_order_relaxed);
  const std::uint64_t writerBefore = allocationsOnThisThread;
  const auto start = Clock::now();
  const double busy = writeWindowed(count, size >= 65536 ? 8 : 4096, flush, [&](std::uint64_t) { writeOne(); });
  const std::uint64_t writerAllocations = allocationsOnThisThread - writerBefore;
  waitArrived(done);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t allAllocations = allocationsInAll.load(std::memory_order_relaxed) - allBefore;
  writer.terminate();
  reader.terminate();
  return {seconds, count, count * size, busy, writerAllocations, allAllocations};
}

template <class Socket>
Result envelopes(const std::shared_ptr<IOServiceThreadpool>& pool, std::size_t size, std::uint64_t count) {
  auto [writer, reader] = stackPair<Socket>(pool, true);
  std::promise<void> done;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader.serialization->readAllEnvelopes([received, count, &done](EnvelopePtr&& envelope, bool canceled) {
    if (canceled || !envelope) return;
    if (received->fetch_add(1) + 1 == count) done.set_value();
  });
  const exchange::Envelope envelope = envelopeOf(size);
  return timedRun(
      writer, reader, size, count, done, [&w = writer] { return w.serialization->flush(false); },
      [&w = writer, &envelope] { w.serialization->writeEnvelope(envelope); });
}

template <class Socket>
Result messages(const std::shared_ptr<IOServiceThreadpool>& pool, std::size_t size, std::uint64_t count) {
  auto [writer, reader] = stackPair<Socket>(pool, false);
  std::promise<void> done;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  reader.messages->readAllMessages([received, count, &done](msg::MessageStream::MessagePtr&& message, bool error) {
    if (error || !message) return;
    if (received->fetch_add(1) + 1 == count) done.set_value();
  });
  std::vector<char> payload(size, 'p');
  const std::string routingText = ser::RoutingSerializer::toJSON(envelopeOf(0).getRouting(), true);
  const std::shared_ptr<msg::MessageStream> stream = writer.messages;
  return timedRun(
      writer, reader, size, count, done, [&] { return stream->flush(); },
      [&] {
        msg::sendMessageStart(stream, 1001, "b:Blob", "");
        stream->writeFrame(std::make_unique<framing::StringFrame>(framing::FrameType::Routing, 1001, std::string(),
                                                                  routingText, 1));
        stream->writeFrame(std::make_unique<framing::TaggedFrame>(
            framing::FrameType::Root, 1001, "b:Blob",
            framing::DataBlock::copyOf(std::string_view(payload.data(), size)), 2));
        msg::sendMessageEnd(stream, 1001, 3, "b:Blob", true);
      });
}

// Plain blocking sockets: writer and reader thread, `chunk` bytes per write.
template <class Socket>
Result plainSocket(std::size_t itemBytes, std::uint64_t count, std::size_t chunk) {
  const std::uint64_t total = itemBytes * count;
  return {bench_support::plainStreamSeconds<Socket>(total, std::max(chunk, itemBytes)), count, total};
}

// Bytes one envelope of `size` payload bytes takes on the wire.
std::size_t wireBytes(std::size_t size) {
  const std::size_t header = framing::FrameHeader::defaultFixedHeaderSize();
  const std::size_t routing = ser::RoutingSerializer::toJSON(envelopeOf(0).getRouting(), true).size();
  return 4 * header + 2 * 6 + 6 + routing + size;
}

template <class Socket>
void throughput(const char* name, double seconds, bool withEnvelopes, bool withMessages, const std::vector<std::size_t>& sizes) {
  auto pool = IOServiceThreadpool::create(4);
  for (std::size_t size : sizes) {
    const std::uint64_t count = countFor(size, seconds);
    if (withEnvelopes) print(name, size, "envelopes", envelopes<Socket>(pool, size, count), "env");
    if (withMessages) print(name, size, "messages", messages<Socket>(pool, size, count), "msg");
    Result bulk = plainSocket<Socket>(wireBytes(size), count, 256 * 1024);
    bulk.payloadBytes = count * size;
    print(name, size, "socket, 256 KiB writes", bulk, "env");
  }
  pool->stop();
}

// ---------------------------------------------------------------------------------------------
// Round trip

struct Percentiles {
  double p50;
  double p99;
};

Percentiles percentiles(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

template <class Socket>
Percentiles plainPingPong(std::size_t rounds) {
  asio::io_context io;
  auto [a, b] = socketPair<Socket>(io);
  std::thread echo([&, &b = b] {
    char buffer[64];
    for (std::size_t i = 0; i < rounds; ++i) {
      asio::read(b, asio::buffer(buffer));
      asio::write(b, asio::buffer(buffer));
    }
  });
  std::vector<double> samples;
  samples.reserve(rounds);
  char buffer[64] = {};
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    asio::write(a, asio::buffer(buffer));
    asio::read(a, asio::buffer(buffer));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  return percentiles(samples);
}

template <class Socket>
Percentiles envelopeRoundTrip(std::size_t rounds) {
  auto pool = IOServiceThreadpool::create(4);
  auto [client, server] = stackPair<Socket>(pool, true);
  const exchange::Envelope reply = envelopeOf(100, 1001);
  std::weak_ptr<ser::SerializationStream> serverStream = server.serialization;
  server.serialization->readAllEnvelopes([serverStream, &reply](EnvelopePtr&& envelope, bool canceled) {
    if (canceled || !envelope) return;
    if (auto s = serverStream.lock()) s->writeEnvelope(reply);
  });
  auto answers = std::make_shared<std::atomic<std::uint64_t>>(0);
  client.serialization->readAllEnvelopes([answers](EnvelopePtr&& envelope, bool canceled) {
    if (canceled || !envelope) return;
    answers->fetch_add(1);
    answers->notify_one();
  });
  const exchange::Envelope request = envelopeOf(100, 1001);
  std::vector<double> samples;
  samples.reserve(rounds);
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    client.serialization->writeEnvelope(request);
    for (std::uint64_t seen = answers->load(); seen == i; seen = answers->load()) answers->wait(seen);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  client.terminate();
  server.terminate();
  pool->stop();
  return percentiles(samples);
}

template <class Socket>
void roundTrip(const char* name, double seconds) {
  const auto rounds = static_cast<std::size_t>(std::max(1000.0, 20000.0 * seconds));
  const Percentiles plain = plainPingPong<Socket>(rounds);
  const Percentiles envelope = envelopeRoundTrip<Socket>(rounds);
  std::printf("%-5s round trip  socket 64 B ping-pong  p50 %7.1f us  p99 %7.1f us\n", name, plain.p50, plain.p99);
  std::printf("%-5s round trip  envelope request/reply p50 %7.1f us  p99 %7.1f us  (p50 %.2fx)\n", name, envelope.p50,
              envelope.p99, envelope.p50 / plain.p50);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Idle memory

// Resident bytes of the process after the heap gave back what it holds free: what the
// connections keep, not what the heap kept from the bursts before.
std::size_t residentBytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

template <class Socket>
void idleMemory(const char* name, std::size_t connections) {
  auto pool = IOServiceThreadpool::create(4);
  std::vector<std::pair<End, End>> pairs;
  pairs.reserve(connections);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  settle();
  const std::size_t before = residentBytes();
  for (std::size_t i = 0; i < connections; ++i) {
    pairs.push_back(stackPair<Socket>(pool, true));
    for (End* end : {&pairs.back().first, &pairs.back().second}) {
      end->serialization->readAllEnvelopes([received](EnvelopePtr&& envelope, bool canceled) {
        if (!canceled && envelope) received->fetch_add(1);
      });
    }
  }
  settle();
  const std::size_t fresh = residentBytes();
  // Sends `perEnd` envelopes of `size` bytes from each end and waits until all have arrived.
  std::uint64_t expected = 0;
  const auto exchangeEnvelopes = [&](std::size_t size, std::size_t perEnd) {
    const exchange::Envelope envelope = envelopeOf(size);
    for (auto& pair : pairs) {
      for (std::size_t i = 0; i < perEnd; ++i) {
        pair.first.serialization->writeEnvelope(envelope);
        pair.second.serialization->writeEnvelope(envelope);
      }
    }
    expected += 2 * connections * perEnd;
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (received->load() < expected && Clock::now() < limit) settle();
    settle();
    return residentBytes();
  };
  const std::size_t afterOne = exchangeEnvelopes(100, 1);
  const std::size_t afterBurst = exchangeEnvelopes(4096, 64);
  const double ends = 2.0 * double(connections);
  const auto perEnd = [&](std::size_t bytes) { return double(bytes - before) / ends / 1024; };
  std::printf("%-5s idle memory  %zu connections, KiB per end: %.1f fresh, %.1f after one envelope each way, "
              "%.1f after 256 KiB each way\n",
              name, connections, perEnd(fresh), perEnd(afterOne), perEnd(afterBurst));
  std::fflush(stdout);
  for (auto& pair : pairs) {
    pair.first.terminate();
    pair.second.terminate();
  }
  pool->stop();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string cases = argc > 2 ? argv[2] : "emri";
  const bool e = cases.find('e') != std::string::npos;
  const bool m = cases.find('m') != std::string::npos;
  std::printf("MB/s counts payload bytes (1 MB = 1e6 B); one envelope = start, routing, root and end frame.\n");
  const bool local = cases.find('t') == std::string::npos;
  const bool tcp = cases.find('l') == std::string::npos;
  std::vector<std::size_t> sizes;
  if (cases.find('L') == std::string::npos) sizes.push_back(100);
  if (cases.find('S') == std::string::npos) sizes.push_back(1024 * 1024);
  if (e || m) {
    if (local) throughput<LocalSocket>("local", seconds, e, m, sizes);
    if (tcp) throughput<TcpSocket>("tcp", seconds, e, m, sizes);
  }
  if (cases.find('r') != std::string::npos) {
    if (local) roundTrip<LocalSocket>("local", seconds);
    if (tcp) roundTrip<TcpSocket>("tcp", seconds);
  }
  if (cases.find('i') != std::string::npos) {
    if (local) idleMemory<LocalSocket>("local", 1000);
    if (tcp) idleMemory<TcpSocket>("tcp", 1000);
  }
  return 0;
}
