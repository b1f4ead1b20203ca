#pragma once
// sendMessageStart and sendMessageEnd: open and close one message on a message stream. Between
// them the writer sends the message's data frames through MessageStream::writeFrame with indexes
// 1, 2, ... Together they fix the frame sequence of one message on the wire:
//   1. start frame (type 1, index 0): stream ID, message name, a new message ID, tag;
//   2. data frames, indexes 1, 2, ..., each stamped with the message's ID (the writing thread's
//      open message, MessageStream::writingMessageID);
//   3. end frame (type 2): the index after the last data frame, the name or an empty one.
// All frames of one message carry the same stream ID; a reader tells messages apart by it alone.
//
// Both write straight to the stream's carrier frame stream (FrameStream::writeFrameParts and
// writeFramesParts: inside a write group without a frame object) and pass on whatever its write throws (a message ID
// allocated before such a failure stays used).
//
// Thread safety: may be called from any thread. The message opened by sendMessageStart is the
// calling thread's until its sendMessageEnd: the frames that thread writes on the stream in
// between carry its ID, whatever other threads write meanwhile (each writer uses a stream ID of
// its own, or keeps writers of one stream ID apart itself).

#include "foundation/message_services/transport/layers/message/MessageStream.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace foundation::msg_svc::transport::layers::message {

/// Allocates a message ID on `stream`, makes it the calling thread's message (beginMessageWrite),
/// writes the start frame (streamID, name, that ID, tag) to its frame stream and returns the ID.
std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag);

/// The same, and the frames of `following` right after the start frame, with the message's ID
/// (their headers' message IDs are not used), in one FrameStream::writeFramesParts call.
std::uint64_t sendMessageStart(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                               const std::string& name, const std::string& tag,
                               std::span<const MessageStream::FrameStream::FrameParts> following);

/// Writes the end frame (streamID, endIndex, the name when `sendName` is true, else empty) with
/// the calling thread's message ID (writingMessageID) to its frame stream and ends that message.
void sendMessageEnd(const std::shared_ptr<MessageStream>& stream, std::uint32_t streamID,
                    std::uint64_t endIndex, const std::string& name, bool sendName);

}  // namespace foundation::msg_svc::transport::layers::message
