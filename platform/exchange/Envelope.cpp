#include "platform/exchange/Envelope.hpp"

#include <cstddef>
#include <new>
#include <ostream>
#include <stdexcept>

namespace foundation::msg_svc::exchange {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool keepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool keepBlocks = false;
#else
constexpr bool keepBlocks = true;
#endif
#else
constexpr bool keepBlocks = true;
#endif

// The routing block a thread released last, kept for the next envelope it makes. A thread that
// posts envelopes releases each one's routing before it makes the next, so that a steady flow
// of posts costs no heap call for its routings. One block per thread, freed when the thread ends.
// Built with AddressSanitizer every block goes back to the heap, so that the sanitizer sees each.
// Plain data, reached with one thread-pointer-relative load (initial-exec TLS).
struct KeptRoutingBlock {
  void* block;
  std::size_t size;
  bool armed;  // the thread's exit hook is registered
  bool gone;   // the thread is ending: releases go to the heap
};
[[gnu::tls_model("initial-exec")]] thread_local KeptRoutingBlock keptRoutingBlock{};

// Frees the ending thread's kept block.
struct KeptRoutingBlockExit {
  ~KeptRoutingBlockExit() {
    keptRoutingBlock.gone = true;
    ::operator delete(keptRoutingBlock.block);
    keptRoutingBlock.block = nullptr;
  }
  void arm() noexcept { keptRoutingBlock.armed = true; }
};
thread_local KeptRoutingBlockExit keptRoutingBlockExit;

// Allocates the shared block of a posted envelope's routing, taking the thread's kept block when
// it has the size.
template <class T>
struct RoutingAllocator {
  using value_type = T;
  RoutingAllocator() noexcept = default;
  template <class U>
  RoutingAllocator(const RoutingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t size = n * sizeof(T);
    KeptRoutingBlock& kept = keptRoutingBlock;
    if (kept.block != nullptr && kept.size == size) {
      void* block = kept.block;
      kept.block = nullptr;
      return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(size));
  }
  void deallocate(T* at, std::size_t n) noexcept {
    KeptRoutingBlock& kept = keptRoutingBlock;
    if (keepBlocks && kept.block == nullptr && !kept.gone) {
      if (!kept.armed) keptRoutingBlockExit.arm();
      kept.block = at;
      kept.size = n * sizeof(T);
      return;
    }
    ::operator delete(at);
  }
  template <class U>
  bool operator==(const RoutingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

Envelope::Envelope(boost::shared_ptr<const Message> message, Routing routing, std::uint32_t streamID)
    : message_(std::move(message)),
      routing_(std::allocate_shared<const Routing>(RoutingAllocator<Routing>(), std::move(routing))),
      streamID_(streamID) {}

Envelope::Envelope(boost::shared_ptr<const Message> message, std::shared_ptr<const Routing> routing,
                   std::uint32_t streamID)
    : message_(std::move(message)), routing_(std::move(routing)), streamID_(streamID) {
  if (!routing_) throw std::invalid_argument("Null routing");
}

std::ostream& Envelope::toString(std::ostream& os, int indent) const {
  if (indent > 0) os << std::string(static_cast<std::size_t>(indent), ' ');
  os << "Envelope streamID=" << streamID_ << ' ' << *routing_ << '\n';
  if (message_) return message_->toString(os, indent + 2);
  if (indent + 2 > 0) os << std::string(static_cast<std::size_t>(indent + 2), ' ');
  return os << "null message";
}

std::ostream& operator<<(std::ostream& os, const Envelope& envelope) { return envelope.toString(os, 0); }

}  // namespace foundation::msg_svc::exchange
