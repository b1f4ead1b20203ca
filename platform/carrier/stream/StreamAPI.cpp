/*
 * Supplies the fallback behaviour of a stream that implements only the required operations. Full
 * reads are chained from readSome calls, while the direct, lending and partner queries report that
 * nothing was done or known. Callers then carry on through the ordinary asynchronous path.
 */
#include "platform/carrier/stream/StreamAPI.hpp"

#include <memory>
#include <utility>

namespace foundation::vorant::carrier::stream {

namespace {

// One `readFull` made of `readSome` calls. Each pending piece holds it.
struct PieceByPieceRead : std::enable_shared_from_this<PieceByPieceRead> {
  PieceByPieceRead(StreamAPI& s, boost::asio::mutable_buffer target, StreamAPI::IoHandler&& h)
      : stream(s), rest(target), handler(std::move(h)) {}

  void next() {
    // The captured pointer keeps this object alive between pieces, as readFull drops its own once
    // next returns; the stream is held by reference only.
    stream.readSome(rest, [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
      self->done += bytes;
      self->rest += bytes;
      // With 8 bytes wanted, pieces of 5 and 3 shrink rest to 3, then 0, and the handler gets 8.
      if (error || self->rest.size() == 0) {
        self->handler(error, self->done);
      } else {
        self->next();
      }
    });
  }

  StreamAPI& stream;
  boost::asio::mutable_buffer rest;
  std::size_t done = 0;
  StreamAPI::IoHandler handler;
};

}  // namespace

void StreamAPI::readFull(boost::asio::mutable_buffer target, IoHandler&& handler) {
  std::make_shared<PieceByPieceRead>(*this, target, std::move(handler))->next();
}

bool StreamAPI::readSomeNow(boost::asio::mutable_buffer, std::size_t& bytes, boost::system::error_code& error) {
  bytes = 0;
  error = {};
  return false;
}

void StreamAPI::readSomeLater(boost::asio::mutable_buffer target, IoHandler&& handler) {
  readSome(target, std::move(handler));
}

std::size_t StreamAPI::writeSomeNow(const std::vector<boost::asio::const_buffer>&, boost::system::error_code& error) {
  error.clear();
  return 0;
}

bool StreamAPI::lends() const { return false; }

std::size_t StreamAPI::writeSomeNowLending(const std::vector<boost::asio::const_buffer>& source, Lending& lending,
                                           boost::system::error_code& error) {
  // Zero lent tells the writer that no piece's memory stays in use after the call.
  lending.lent = 0;
  lending.start = 0;
  return writeSomeNow(source, error);
}

bool StreamAPI::partnerRead(std::uint64_t& bytes) {
  bytes = 0;
  return false;
}

void StreamAPI::keepUntilRead(std::vector<framing::DataBlock>&& blocks) { blocks.clear(); }

}  // namespace foundation::vorant::carrier::stream
