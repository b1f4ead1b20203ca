#pragma once
// sendMessageStart and sendMessageEnd: open and close one message on a message stream. Between
// them the writer sends the message's data frames through MessageStream::writeFrame with indexes
// 1, 2, ... Together they fix the frame sequence of one message on the wire:
//   1. start frame (type 1, index 0): stream ID, message name, a new message ID, tag;
//   2. data frames, indexes 1, 2, ..., each stamped with the stream's current message ID;
//   3. end frame (type 2): the index after the last data frame, the name or an empty one.
// All frames of one message carry the same stream ID; a reader tells messages apart by it alone.
//
// Both write straight to the stream's carrier frame stream and pass on whatever its write throws
// (a message ID allocated before such a failure stays used).
//
// Thread safety: may be called from any thread. The message ID is one per message stream, not per
// thread: a writer that must keep its frames' IDs apart from other writers on the same message
// stream serializes its writes itself.

#include "foundation/message_services/transport/layers/message/MessageStream.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace foundation::msg_svc::transport::layers::message {

/// Allocates a message ID on `stream`, writes the start frame (streamID, name, that ID, tag) to
/// its frame stream and returns the ID.
std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag);

/// Writes the end frame (streamID, endIndex, the name when `sendName` is true, else empty) with
/// the stream's current message ID to its frame stream.
void sendMessageEnd(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                    std::uint64_t endIndex, const std::string& name, bool sendName);

}  // namespace foundation::msg_svc::transport::layers::message
