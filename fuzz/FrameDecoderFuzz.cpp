// Fuzz target: the frame decoder of the carrier.
//
// The input is what a partner sends on a byte stream: it is written from the far end of a local
// socket pair into a frame stream (the message domain, as the layers above use it, with a clone
// for the carrier domain beside it), then the far end stops sending. Whatever the bytes, the
// connection must end on its own within a bound (at the end of the stream, or earlier on bad
// input), with at most one reported failure, every delivered frame must be consistent with its
// domain and lengths, and everything must be released afterwards.

#include "platform/carrier/stream/FrameStream.hpp"

#include "fuzz/FuzzSupport.hpp"
#include "platform/carrier/framing/FrameContext.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <sstream>

namespace {

namespace framing = foundation::vorant::carrier::framing;
using foundation::vorant::carrier::stream::FrameStream;
using foundation::vorant::common::DomainType;
using foundation::vorant::common::TransportException;

// Checks the frames of one domain and signals the end of reading.
struct Reader {
  explicit Reader(DomainType domain) : domain(domain), ended(endedPromise.get_future()) {}

  static void start(const std::shared_ptr<Reader>& self, FrameStream& frames) {
    frames.readAllFrames([self](std::unique_ptr<framing::Frame>&& frame, bool error) {
      self->onFrame(std::move(frame), error);
    });
  }

  void onFrame(std::unique_ptr<framing::Frame>&& frame, bool error) {
    if (error) {
      FUZZ_CHECK(!frame);
      FUZZ_CHECK(!endCalled.exchange(true));
      endedPromise.set_value();
      return;
    }
    FUZZ_CHECK(frame);
    FUZZ_CHECK(frame->domain() == domain);
    FUZZ_CHECK(frame->frameLength() == framing::FrameHeader::defaultFixedHeaderSize() + frame->label().size() +
                                           frame->tagPart().size() + frame->dataLength());
    FUZZ_CHECK(frame->dataLength() <= framing::FrameContext::defaultMaxDataSize);
    std::ostringstream printed;
    printed << *frame;
  }

  const DomainType domain;
  std::promise<void> endedPromise;
  std::future<void> ended;
  std::atomic<bool> endCalled{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::Connection connection;
  // Shared with the handlers, which may run on the pool after this call has returned.
  auto reports = std::make_shared<std::atomic<int>>(0);
  connection.stream()->setErrorHandler([reports](const TransportException&) { reports->fetch_add(1); });
  const framing::FrameContext context{1, framing::FrameHeader::defaultFixedHeaderSize(), true, true};
  auto message = std::make_shared<Reader>(DomainType::Message);
  auto carrier = std::make_shared<Reader>(DomainType::Carrier);
  std::weak_ptr<FrameStream> weakFrames;
  std::weak_ptr<FrameStream> weakClone;
  {
    auto frames = FrameStream::create(DomainType::Message, connection.stream(), context, context);
    auto clone = FrameStream::clone(DomainType::Carrier, frames);
    weakFrames = frames;
    weakClone = clone;
    Reader::start(message, *frames);
    Reader::start(carrier, *clone);

    connection.send(data, size);
    connection.closeSending();
    FUZZ_CHECK(fuzz_support::readyWithin(message->ended));
    FUZZ_CHECK(fuzz_support::readyWithin(carrier->ended));
    FUZZ_CHECK(frames->errorCount() <= 1);
    FUZZ_CHECK(fuzz_support::readyWithin(clone->terminate()));
    FUZZ_CHECK(fuzz_support::readyWithin(frames->terminate()));
    FUZZ_CHECK(!connection.stream()->isOpen());
  }
  const auto weakStream = connection.release();
  FUZZ_CHECK(fuzz_support::goneWithin(weakFrames));
  FUZZ_CHECK(fuzz_support::goneWithin(weakClone));
  FUZZ_CHECK(fuzz_support::goneWithin(weakStream));
  // The error handler runs posted to the pool; it has run once nothing holds the stream.
  FUZZ_CHECK(reports->load() <= 1);
  return 0;
}
