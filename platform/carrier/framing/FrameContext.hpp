#pragma once
// FrameContext: how a frame stream reads or writes frames (one context per direction).
//
//   version          layout version of the fixed header; 1 is the layout of FrameHeader
//   fixedHeaderSize  size of the fixed header; must be FrameHeader::defaultFixedHeaderSize()
//   strictTypes      reading: a frame type outside FrameType is a protocol error that ends the
//                    connection; when false such frames arrive as TaggedFrame
//   gatherWrites     writing: frames written while a write is in flight gather and leave together
//                    in the next write; when false each frame leaves in a write of its own
//   maxDataSize      largest data part of one frame accepted (reading) or sent (writing);
//                    a larger length read from the wire is a protocol error, and nothing is
//                    allocated for it
//   maxTagSize       largest tag accepted or sent (the label is bounded by its 16-bit length)
//   maxPendingOutput writing: most bytes of written frames that may wait for the socket at once
//                    (on it and behind it); a write beyond it means the partner does not take
//                    what it is sent, and ends the connection (a frame on its own always fits)
//
// The layers above pass {1, FrameHeader::defaultFixedHeaderSize(), true, true}.
//
// Thread safety: a value type.

#include "platform/carrier/framing/FrameHeader.hpp"

#include <cstddef>
#include <cstdint>

namespace foundation::vorant::carrier::framing {

struct FrameContext {
  static constexpr std::size_t defaultMaxDataSize = 64u * 1024u * 1024u;
  static constexpr std::size_t defaultMaxTagSize = 64u * 1024u;
  static constexpr std::size_t defaultMaxPendingOutput = 4u * defaultMaxDataSize;

  FrameContext() = default;
  FrameContext(unsigned version, std::size_t fixedHeaderSize, bool strictTypes, bool gatherWrites,
               std::size_t maxDataSize = defaultMaxDataSize)
      : version(version),
        fixedHeaderSize(fixedHeaderSize),
        strictTypes(strictTypes),
        gatherWrites(gatherWrites),
        maxDataSize(maxDataSize) {}

  /// Whether this build can use the context (known version and header size).
  bool isSupported() const {
    return version == 1 && fixedHeaderSize == FrameHeader::defaultFixedHeaderSize();
  }

  unsigned version = 1;
  std::size_t fixedHeaderSize = FrameHeader::defaultFixedHeaderSize();
  bool strictTypes = true;
  bool gatherWrites = true;
  std::size_t maxDataSize = defaultMaxDataSize;
  std::size_t maxTagSize = defaultMaxTagSize;
  std::size_t maxPendingOutput = defaultMaxPendingOutput;
};

}  // namespace foundation::vorant::carrier::framing
