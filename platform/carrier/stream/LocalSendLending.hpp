#pragma once
// LocalSendLending: whether this process's local (Unix-domain) byte streams may lend large frame
// data to the socket instead of copying it into the socket's buffers. Off by default.
//
// Lent data is spliced from the sender's own pages (vmsplice into a pipe, splice into the socket),
// and its block is kept until the socket's output queue shows that the partner has read past it
// (AsyncStream, FrameDemultiplexer, LentBlockKeeper). The queue tells that only of a partner that
// reads its socket by copying, as this library does. A partner that moves the bytes out of its
// socket with splice or tee empties the queue while its own pipe still refers to the sender's
// pages: once the sender's block cache hands the block out again, that pipe shows whatever is
// written there next, the data of other connections included, or passes it on. So turn it on only
// in a process whose every local partner is trusted to read its socket by copying.
//
// Thread safety: both members may be called from any thread; a change applies to the writes that
// start after it (blocks lent before are kept as before).

namespace foundation::vorant::carrier::stream {

class LocalSendLending {
 public:
  static void enable(bool on) noexcept;
  static bool enabled() noexcept;
};

}  // namespace foundation::vorant::carrier::stream
