/*
 * Hands out buffers whose head sits directly in front of the bytes a caller sees, so a bare
 * pointer is enough to find the hold count and capacity again. An allocation is rounded to its
 * class, then served from that class's free list or, if the list is empty, from the heap. Sharing
 * and releasing move the count, and the release that ends it offers the block to the cache,
 * freeing it if refused. The free lists are linked through the heads and share one mutex.
 */
#include "platform/carrier/framing/LargeBlockCache.hpp"

#include "platform/core/diag/Terminate.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define LT_LARGE_BLOCK_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LT_LARGE_BLOCK_POISON 1
#endif
#endif

#if defined(LT_LARGE_BLOCK_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace foundation::vorant::carrier::framing {

namespace {

constexpr std::size_t headAlignment = 64;

// In front of a block's bytes, on a cache line of its own.
struct alignas(headAlignment) Head {
  // Set to one by allocate; zero while the block is cached.
  std::atomic<std::size_t> holders;
  std::size_t capacity;  // the whole allocation, this head included
  Head* next;            // the next cached block of the same class
};
static_assert(sizeof(Head) == headAlignment);

// With minLength 32768 and a 64-byte head, the sum 32832 rounds down to 32768, which is octave 15.
constexpr std::size_t smallestClass = std::bit_floor(LargeBlockCache::minLength + sizeof(Head));
constexpr unsigned smallestOctave = std::countr_zero(smallestClass);
constexpr unsigned classesPerOctave = 4;
// Octaves 15 to 21 give 7 * 4 = 28 classes; the extra one is for maxCachedCapacity itself, at
// index 28.
constexpr std::size_t classCount =
    (std::countr_zero(LargeBlockCache::maxCachedCapacity) - smallestOctave) * classesPerOctave + 1;
static_assert(std::has_single_bit(LargeBlockCache::maxCachedCapacity));

// The allocation for `length` bytes, rounded up to its class.
std::size_t classCapacity(std::size_t length) {
  // Keeps the additions below from wrapping around.
  if (length > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
  const std::size_t need = std::max(length + sizeof(Head), smallestClass);
  const std::size_t octave = std::bit_floor(need);
  const std::size_t step = octave / classesPerOctave;
  // For 1 MiB, need is 1048640 and step 262144, so the capacity becomes 1310720. A need in an
  // octave's last quarter rounds up to the next power of two.
  return (need + step - 1) / step * step;
}

// The class of a capacity that classCapacity made.
std::size_t classIndex(std::size_t capacity) {
  // 1310720 lies in octave 20, one step up: (20 - 15) * 4 + 1 = 21. Callers must rule out
  // capacities above maxCachedCapacity first, or the index runs past the lists.
  const std::size_t octave = std::bit_floor(capacity);
  return (static_cast<std::size_t>(std::countr_zero(octave)) - smallestOctave) * classesPerOctave +
         (capacity - octave) / (octave / classesPerOctave);
}

char* bytesOf(Head* head) { return reinterpret_cast<char*>(head) + sizeof(Head); }
Head* headOf(char* bytes) { return reinterpret_cast<Head*>(bytes - sizeof(Head)); }

void poison([[maybe_unused]] char* from, [[maybe_unused]] std::size_t length) {
#if defined(LT_LARGE_BLOCK_POISON)
  ASAN_POISON_MEMORY_REGION(from, length);
#endif
}

void unpoison([[maybe_unused]] char* from, [[maybe_unused]] std::size_t length) {
#if defined(LT_LARGE_BLOCK_POISON)
  ASAN_UNPOISON_MEMORY_REGION(from, length);
#endif
}

void freeBlock(Head* head) noexcept {
  // The heap may reuse this memory for anything, so no poison may stay on it.
  unpoison(bytesOf(head), head->capacity - sizeof(Head));
  head->~Head();
  ::operator delete(static_cast<void*>(head), std::align_val_t{headAlignment});
}

class Cache {
 public:
  Head* take(std::size_t capacity) {
    if (capacity > LargeBlockCache::maxCachedCapacity) return nullptr;
    std::lock_guard lock(mutex_);
    Head*& first = free_[classIndex(capacity)];
    Head* head = first;
    if (head == nullptr) return nullptr;
    first = head->next;
    // A separate load and store suffice because writers hold the mutex; the atomic serves
    // cachedBytes(), which reads without it.
    cachedBytes_.store(cachedBytes_.load(std::memory_order_relaxed) - capacity, std::memory_order_relaxed);
    return head;
  }

  // Whether the cache kept the block.
  bool keep(Head* head) noexcept {
    const std::size_t capacity = head->capacity;
    if (capacity > LargeBlockCache::maxCachedCapacity) return false;
    std::lock_guard lock(mutex_);
    const std::size_t cached = cachedBytes_.load(std::memory_order_relaxed);
    // Twelve blocks of 1.25 MiB make 15 MiB; a thirteenth would exceed the 16 MiB limit and is
    // refused.
    if (cached + capacity > LargeBlockCache::maxCachedBytes) return false;
    Head*& first = free_[classIndex(capacity)];
    head->next = first;
    first = head;
    cachedBytes_.store(cached + capacity, std::memory_order_relaxed);
    return true;
  }

  void trim() noexcept {
    std::array<Head*, classCount> taken{};
    {
      std::lock_guard lock(mutex_);
      // The lists are detached under the lock and freed after it, so other threads don't wait for
      // the heap.
      taken.swap(free_);
      cachedBytes_.store(0, std::memory_order_relaxed);
    }
    for (Head* head : taken) {
      while (head != nullptr) {
        // Read before the head is destroyed.
        Head* next = head->next;
        freeBlock(head);
        head = next;
      }
    }
  }

  std::size_t cachedBytes() const noexcept { return cachedBytes_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::array<Head*, classCount> free_{};
  std::atomic<std::size_t> cachedBytes_{0};  // written under mutex_
};

// Never destroyed: blocks may be released by the destructors of other static objects.
Cache& cache() {
  static Cache* const instance = new Cache();
  return *instance;
}

}  // namespace

DataBlock LargeBlockCache::allocate(std::size_t length) {
  const std::size_t capacity = classCapacity(length);
  Head* head = cache().take(capacity);
  if (head == nullptr) {
    void* memory = ::operator new(capacity, std::align_val_t{headAlignment});
    head = new (memory) Head{{0}, capacity, nullptr};
  }
  // A cached block arrives with a count of zero and its head still constructed, so both paths meet
  // here.
  head->holders.store(1, std::memory_order_relaxed);
  head->next = nullptr;
  char* bytes = bytesOf(head);
  const std::size_t room = capacity - sizeof(Head);
  unpoison(bytes, length);
  // Poisoning works on 8-byte granules: the bytes past the length's granule are the ones marked.
  const std::size_t tail = (length + 7) & ~std::size_t{7};
  if (tail < room) poison(bytes + tail, room - tail);
  return DataBlock{Buffer(bytes, BufferDeleter{&releaseBuffer}), length};
}

Buffer LargeBlockCache::share(const DataBlock& block) noexcept {
  FOUNDATION_ASSERT(isLarge(block.buffer));
  // Relaxed is enough: the caller's own hold keeps the count above zero meanwhile.
  headOf(block.buffer.get())->holders.fetch_add(1, std::memory_order_relaxed);
  return Buffer(block.buffer.get(), BufferDeleter{&releaseBuffer});
}

void LargeBlockCache::releaseBuffer(char* bytes) noexcept {
  Head* head = headOf(bytes);
  // Acquire-release makes every other holder's accesses happen before the block is reused or
  // freed.
  if (head->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Must precede keep: once cached, the block may be taken by another thread, whose live bytes
  // would then be poisoned.
  poison(bytes, head->capacity - sizeof(Head));
  if (!cache().keep(head)) freeBlock(head);
}

bool LargeBlockCache::isLarge(const Buffer& buffer) noexcept {
  return buffer && buffer.get_deleter().release == &releaseBuffer;
}

void LargeBlockCache::trim() noexcept { cache().trim(); }

std::size_t LargeBlockCache::cachedBytes() noexcept { return cache().cachedBytes(); }

std::size_t LargeBlockCache::capacityFor(std::size_t length) { return classCapacity(length); }

}  // namespace foundation::vorant::carrier::framing
