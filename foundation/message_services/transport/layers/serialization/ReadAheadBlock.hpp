#pragma once
// ReadAheadBlock: the HandOffBlockPool blocks that the read path builds the parts of each received
// envelope in (its routing, its message), taken one envelope ahead. The pool's free blocks come
// back from the threads that deliver the envelopes, so their lines sit in another processor's
// cache, and the first stores into a block wait for them. Each take readies the block of the
// next one and asks for its lines for writing at once: they arrive while the reading thread
// works on the rest of this envelope and the frames of the next.
//
// `Kind` keeps the uses apart (one ready block per kind and thread). A take of another size
// than the ready block's is served from the pool straight, and the ready block is given back and
// made anew in that size, the one the next take most likely asks for.
//
// Ownership: a taken block is the caller's, released with HandOffBlockPool::release on any
// thread. A thread's ready block is its own and goes back to the pool when the thread ends.
//
// A thread's ready block is initial-exec thread-local data, as the pool's own state is (a
// library loaded later with dlopen takes it from the C library's static TLS reserve).
//
// Thread safety: every member may be called from any thread at once; the ready blocks are the
// calling thread's.

#include "platform/carrier/framing/HandOffBlockPool.hpp"

#include <cstddef>
#include <new>

namespace foundation::msg_svc::transport::layers::serialization {

template <class Kind>
class ReadAheadBlock {
 public:
  /// Lines of a ready block asked for ahead; a block's bytes beyond them are not.
  static constexpr std::size_t maxLines = 4;

  /// A block of at least `size` bytes from the HandOffBlockPool. Throws std::bad_alloc.
  static void* take(std::size_t size) {
    Ready& ready = ready_;
    if (!ready.registered) {
      // Plain data on the hot path (one thread-pointer-relative load); the thread's end is
      // registered once, by the first use of the object that releases the ready block then.
      exit_.used = true;
      ready.registered = true;
    }
    if (ready.gone) return foundation::vorant::carrier::framing::HandOffBlockPool::allocate(size);
    void* block = nullptr;
    if (ready.block != nullptr && ready.size == size) {
      block = ready.block;
    } else {
      block = foundation::vorant::carrier::framing::HandOffBlockPool::allocate(size);
      foundation::vorant::carrier::framing::HandOffBlockPool::release(ready.block);
    }
    ready.block = nullptr;
    // The next block: without it, the next take asks the pool as this one did.
    try {
      ready.block = foundation::vorant::carrier::framing::HandOffBlockPool::allocate(size);
      ready.size = size;
      privateAskForWriting(ready.block, size);
    } catch (const std::bad_alloc&) {
    }
    return block;
  }

  /// An allocator for std::allocate_shared that takes its blocks so (and releases them as the
  /// pool's own allocator does).
  template <class T>
  struct Allocator : foundation::vorant::carrier::framing::HandOffBlockPool::Allocator<T> {
    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
      if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(take(n * sizeof(T)));
    }
  };

 private:
  struct Ready {
    void* block;
    std::size_t size;
    bool registered;  // exit_ was used on this thread
    bool gone;        // the thread is ending: no block is readied any more
  };
  // Gives the thread's ready block back when the thread ends.
  struct Exit {
    ~Exit() {
      ready_.gone = true;
      foundation::vorant::carrier::framing::HandOffBlockPool::release(ready_.block);
      ready_.block = nullptr;
    }
    bool used = false;
  };

  static void privateAskForWriting(void* block, std::size_t size) {
    constexpr std::size_t line = 64;
    const char* const at = static_cast<const char*>(block);
    const std::size_t lines = (size + line - 1) / line < maxLines ? (size + line - 1) / line : maxLines;
    for (std::size_t i = 0; i < lines; ++i) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
      // PREFETCHW whatever the build's target (the compiler emits it only for targets that name
      // it); a processor without it takes it as a no-op.
      asm volatile("prefetchw %0" : : "m"(at[i * line]));
#else
      __builtin_prefetch(at + i * line, 1, 3);
#endif
    }
  }

  [[gnu::tls_model("initial-exec")]] static thread_local Ready ready_;
  static thread_local Exit exit_;
};

template <class Kind>
[[gnu::tls_model("initial-exec")]] thread_local typename ReadAheadBlock<Kind>::Ready ReadAheadBlock<Kind>::ready_{};
template <class Kind>
thread_local typename ReadAheadBlock<Kind>::Exit ReadAheadBlock<Kind>::exit_;

}  // namespace foundation::msg_svc::transport::layers::serialization
