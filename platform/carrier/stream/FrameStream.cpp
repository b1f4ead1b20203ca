#include "platform/carrier/stream/FrameStream.hpp"

#include <stdexcept>

namespace foundation::vorant::carrier::stream {

namespace detail {
class FrameDemultiplexer {};
}  // namespace detail

std::shared_ptr<FrameStream> FrameStream::create(common::DomainType, const std::shared_ptr<StreamAPI>&,
                                                 const framing::FrameContext&, const framing::FrameContext&) {
  throw std::logic_error("FrameStream::create not yet available");
}

std::shared_ptr<FrameStream> FrameStream::clone(common::DomainType, const std::shared_ptr<FrameStream>&) {
  throw std::logic_error("FrameStream::clone not yet available");
}

FrameStream::FrameStream(common::DomainType domain) : domain_(domain), primary_(true) {}
FrameStream::~FrameStream() = default;
void FrameStream::reportError(const common::TransportException&) {}
void FrameStream::writeFrame(std::unique_ptr<framing::Frame>&&) {}
void FrameStream::readFrame(FrameHandler&&) {}
void FrameStream::readAllFrames(FrameHandler&&) {}
std::future<bool> FrameStream::flush() {
  std::promise<bool> p;
  p.set_value(false);
  return p.get_future();
}
std::shared_future<void> FrameStream::terminate() {
  std::promise<void> p;
  p.set_value();
  return p.get_future().share();
}
std::uint64_t FrameStream::errorCount() const { return 0; }
bool FrameStream::isReadingContinuously() const { return false; }
std::shared_ptr<StreamAPI> FrameStream::streamAPI() const { return {}; }
std::uint64_t FrameStream::droppedFrameCount() const { return 0; }
const framing::FrameContext& FrameStream::readContext() const {
  static const framing::FrameContext context;
  return context;
}
const framing::FrameContext& FrameStream::writeContext() const { return readContext(); }

}  // namespace foundation::vorant::carrier::stream
