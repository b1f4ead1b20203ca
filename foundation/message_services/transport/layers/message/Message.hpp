#pragma once
// Message: the ordered frames of one logical message on one stream ID, the unit that the message
// layer hands upward and accepts for writing. Frame 0 is always a StartMessage frame that the
// message builds itself; `close()` ends it with an EndMessage frame that it also builds itself.
// Between them lie the data frames, appended in index order. `root()` and `routing()` name the
// frames that carry the top-level serialized object (type 26 or 27) and the routing (type 25);
// 0 means "none", since frame 0 is always the start frame.
//
// Ownership: a message owns its frames and is itself owned by exactly one holder at a time,
// passed by std::unique_ptr between the message stream and its readers and writers. It is not
// copyable. Destroying it destroys every frame it still holds.
//
// Thread safety: none inside. A message is built and read by one thread at a time: the message
// stream's read path builds it, and from then on it belongs to whoever holds the pointer.

#include "platform/carrier/common/TransportException.hpp"
#include "platform/carrier/framing/Frame.hpp"
#include "platform/carrier/framing/StartMessage.hpp"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace foundation::msg_svc::transport::layers::message {

class Message {
 public:
  using Frame = foundation::vorant::carrier::framing::Frame;
  using FramePtr = std::unique_ptr<Frame>;

  /// Frame slots kept inside the message object (more come from the heap).
  static constexpr std::size_t reservedFrames = 10;

  /// Error ID of the TransportException that `append` throws for a frame out of sequence.
  static constexpr const char* indexMismatchErrorID = "Message::IndexMismatch";

  /// An open message holding only its start frame, built from (streamID, messageName, messageID,
  /// tag).
  Message(std::uint32_t streamID, const std::string& messageName, std::uint64_t messageID,
          const std::string& tag);
  /// An open message whose start frame is `start` (a received one): the message takes its stream
  /// ID, name, message ID and tag, and keeps the frame itself when it is a plain start frame
  /// (index 0, no data); it holds the same frame as the constructor above builds either way.
  explicit Message(std::unique_ptr<foundation::vorant::carrier::framing::StartMessage>&& start);
  ~Message();
  Message(const Message&) = delete;
  /// Messages live in the SmallBlockPool, as frames do: made on the reading thread, they die
  /// soon after on the thread that reads them. Each thread keeps the block of the last message
  /// it destroyed for the next one it makes (given back to the pool when the thread ends).
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;
  Message& operator=(const Message&) = delete;

  /// Appends a data frame and returns its index. The frame takes the message's message ID.
  /// Throws, leaving the message unchanged and the frame with the caller:
  /// - std::logic_error "Can't append to closed Message" when the message is closed;
  /// - std::invalid_argument "Null frame" for an empty pointer;
  /// - std::logic_error "StreamID mismatch between message and frame";
  /// - TransportException (error ID `indexMismatchErrorID`, severity Error, the message's ID) when
  ///   the frame's index is not the next position; its text is `indexMismatchText`. Frames come
  ///   from the partner, so this is a failure of the partner's message, not of this process.
  std::uint64_t append(FramePtr&& frame);

  /// Appends the end frame (index = current size, the message's name and message ID) and marks
  /// the message closed. Does nothing on a closed message.
  void close();

  /// The same, ending the message with `end`, the end frame received for it, instead of a new
  /// one when it is a plain end frame (no tag, no data); `end` takes the fields close() gives.
  void close(FramePtr&& end);

  /// Destroys every frame, the start frame too, and marks the message closed; size() becomes 0.
  void clear();

  bool isClosed() const { return closed_; }

  /// The frame at `index`. Throws std::out_of_range when index >= size().
  const FramePtr& frame(std::uint64_t index) const;

  /// The frame at `index`, for the caller to move from; the slot stays, empty, and size() does
  /// not change. Throws std::logic_error "Can't move frames if Message is not closed" on an open
  /// message and std::out_of_range when index >= size().
  FramePtr& moveFrame(std::uint64_t index);

  /// Index of the last appended frame of type 26 or 27; 0 when there is none.
  std::uint64_t root() const { return root_; }
  /// Index of the last appended frame of type 25; 0 when there is none.
  std::uint64_t routing() const { return routing_; }
  /// Number of frame slots.
  std::uint64_t size() const { return frames_.size(); }
  std::uint32_t streamID() const { return streamID_; }
  std::uint64_t messageID() const { return messageID_; }
  const std::string& messageName() const { return messageName_; }
  std::string tag() const { return tag_; }

  /// Human-readable dump: name, stream ID, tag, closed state, frame count and every frame.
  std::ostream& toStream(std::ostream& os) const;

  /// The diagnostic of a frame whose index is not `expected`, the position it would take in
  /// `message`.
  static std::string indexMismatchText(std::uint64_t expected, const Frame& frame,
                                       const Message& message);

 private:
  std::string messageName_;
  std::uint32_t streamID_;
  std::uint64_t messageID_;
  std::string tag_;
  bool closed_ = false;
  std::uint64_t root_ = 0;
  std::uint64_t routing_ = 0;
  // The usual message (start, routing, root, end) keeps its frame slots inside the message.
  boost::container::small_vector<FramePtr, reservedFrames> frames_;
};

}  // namespace foundation::msg_svc::transport::layers::message
