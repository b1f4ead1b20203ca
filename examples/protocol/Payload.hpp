#pragma once
// Payload: an application message that carries an opaque run of bytes. On the wire it is one
// raw binary root frame (a TaggedFrame of type 27 whose data are exactly the bytes, see
// PayloadSerializer); nothing is escaped or encoded, so any byte value travels as it is.
//
// Ownership: the message owns its bytes. A payload read from the wire adopts the frame's data
// block, so the bytes are not copied on their way from the socket to the receiver. A large
// payload (a large data block, see DataBlock) is written without a copy too: the frame shares the
// message's block (`sharedBlock`), which lives on until the last of them lets it go.
//
// Thread safety: immutable once built; shared as boost::shared_ptr<const Payload> by any number
// of threads.

#include "examples/protocol/Namespaces.hpp"
#include "platform/carrier/framing/DataBlock.hpp"
#include "platform/exchange/Message.hpp"

#include <cstddef>
#include <ostream>
#include <string_view>

namespace example {

class Payload : public exchange::Message {
 public:
  /// A payload holding a copy of `bytes`.
  explicit Payload(std::string_view bytes);
  /// A payload that takes over `block` (no copy).
  explicit Payload(framing::DataBlock&& block);
  ~Payload() override;

  std::string_view bytes() const { return block_.view(); }
  std::size_t size() const { return bytes().size(); }
  /// A data block of the bytes for a frame: the message's own block shared with it when the block
  /// allows (no copy), otherwise a copy.
  framing::DataBlock sharedBlock() const { return block_.share(); }

  /// The base text followed by " <n> bytes".
  std::ostream& toString(std::ostream& os, int indent) const override;

 protected:
  bool protectedEquals(const exchange::Message& other) const override;

 private:
  framing::DataBlock block_;
};

}  // namespace example
