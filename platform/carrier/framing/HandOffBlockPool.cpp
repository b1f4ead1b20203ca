#include "platform/carrier/framing/HandOffBlockPool.hpp"

#include "platform/carrier/framing/PrefetchForWrite.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define LT_HAND_OFF_POOL_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LT_HAND_OFF_POOL_HEAP_ONLY 1
#endif
#endif

namespace foundation::vorant::carrier::framing {

namespace {

// Size classes: blocks of 64, 128, 256, 512, 1024 and 2048 bytes, their header included.
constexpr std::size_t classCount = 6;
constexpr std::size_t smallestBlock = 64;
constexpr std::uint32_t heapClass = classCount;
constexpr std::size_t magazineSize = HandOffBlockPool::chainBlocks;
constexpr std::size_t maxDepotMagazines = HandOffBlockPool::depotBlocks / magazineSize;
// Most bytes of the next free block fetched ahead when a block is taken.
[[maybe_unused]] constexpr std::size_t prefetchedBlockBytes = 256;  // unused where blocks are not carved
// Empty magazines a depot keeps for threads that release more than they allocate.
constexpr std::size_t maxEmptyMagazines = 16;

// In front of every block, padded to the alignment of any object.
struct alignas(alignof(std::max_align_t)) Header {
  std::uint32_t sizeClass;  // heapClass: a plain heap block of any size
};
static_assert(sizeof(Header) == alignof(std::max_align_t));
static_assert(HandOffBlockPool::maxBlockSize + sizeof(Header) == smallestBlock << (classCount - 1));

// Free blocks of one size class, held by address: neither filling nor emptying a magazine
// touches the blocks themselves, which may still sit in another processor's cache.
struct Magazine {
  std::size_t count = 0;
  Header* blocks[magazineSize];
  Magazine* next = nullptr;  // in a depot's list
};

void freeBlocks(Magazine* magazine) noexcept {
  for (std::size_t i = 0; i < magazine->count; ++i) std::free(magazine->blocks[i]);
  magazine->count = 0;
}

// Full magazines of one size class that any thread may take, and empty ones for threads that
// fill magazines faster than they empty them. A thread visits its depot once per magazine.
struct Depot {
  std::mutex mutex;
  Magazine* full = nullptr;
  std::size_t fullCount = 0;
  // fullCount, for a look without the lock: an allocating thread finds an empty depot cheaply.
  std::atomic<std::size_t> fullSeen{0};
  Magazine* empty = nullptr;
  std::size_t emptyCount = 0;

  // A full magazine for `spent` (an empty one), or null (then `spent` stays with the caller).
  Magazine* exchangeEmpty(Magazine* spent) {
    if (fullSeen.load(std::memory_order_relaxed) == 0) return nullptr;
    const std::lock_guard lock(mutex);
    Magazine* taken = full;
    if (taken == nullptr) return nullptr;
    full = taken->next;
    fullSeen.store(--fullCount, std::memory_order_relaxed);
    taken->next = nullptr;
    privateKeepEmpty(spent);
    return taken;
  }

  // An empty magazine for `filled` (a full one). The depot keeps `filled` while it has room and
  // a magazine to give for it; otherwise the blocks go back to the heap and `filled` itself comes
  // back, emptied.
  Magazine* exchangeFull(Magazine* filled) noexcept {
    bool depotFull = false;
    {
      const std::lock_guard lock(mutex);
      depotFull = fullCount >= maxDepotMagazines;
      if (!depotFull && empty != nullptr) {
        Magazine* emptied = empty;
        empty = emptied->next;
        --emptyCount;
        emptied->next = nullptr;
        privatePushFull(filled);
        return emptied;
      }
    }
    Magazine* fresh = depotFull ? nullptr : new (std::nothrow) Magazine();
    if (fresh != nullptr) {
      const std::lock_guard lock(mutex);
      if (fullCount < maxDepotMagazines) {
        privatePushFull(filled);
        return fresh;
      }
    }
    delete fresh;
    freeBlocks(filled);
    return filled;
  }

  // Takes a magazine of an ending thread: its blocks, if any, and the magazine itself.
  void keep(Magazine* magazine) {
    bool drop = false;
    {
      const std::lock_guard lock(mutex);
      if (magazine->count == 0) {
        privateKeepEmpty(magazine);
      } else if (fullCount < maxDepotMagazines) {
        privatePushFull(magazine);
      } else {
        drop = true;
      }
    }
    if (drop) {
      freeBlocks(magazine);
      delete magazine;
    }
  }

  std::size_t blocks() {
    const std::lock_guard lock(mutex);
    std::size_t total = 0;
    for (const Magazine* m = full; m != nullptr; m = m->next) total += m->count;
    return total;
  }

 private:
  void privatePushFull(Magazine* magazine) {
    magazine->next = full;
    full = magazine;
    fullSeen.store(++fullCount, std::memory_order_relaxed);
  }

  void privateKeepEmpty(Magazine* magazine) {
    if (emptyCount >= maxEmptyMagazines) {
      delete magazine;
      return;
    }
    magazine->next = empty;
    empty = magazine;
    ++emptyCount;
  }
};

Depot& depot(std::uint32_t sizeClass) {
  // Never destroyed: threads may hand their magazines over while the process ends.
  static Depot* const depots = new Depot[classCount];
  return depots[sizeClass];
}

// A thread's free blocks of one size class: the magazine it allocates from and releases to, and
// one in reserve. Plain data, reached with one thread-pointer-relative load (initial-exec TLS).
struct ThreadLists {
  Magazine* current;
  Magazine* reserve;
};
struct ThreadState {
  ThreadLists lists[classCount];
  bool armed;  // the thread's exit hook is registered
  bool gone;   // the thread is ending: blocks come from and go to the heap
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadState threadState{};

[[maybe_unused]] std::size_t blockBytes(std::uint32_t sizeClass) { return smallestBlock << sizeClass; }

// The smallest class whose blocks hold `size` bytes behind the header (size <= maxBlockSize).
[[maybe_unused]] std::uint32_t classOf(std::size_t size) {
  const std::size_t need = size + sizeof(Header);
  return static_cast<std::uint32_t>(std::bit_width((need - 1) / smallestBlock));
}

void* newBlock(std::uint32_t sizeClass, std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  auto* header = static_cast<Header*>(memory);
  header->sizeClass = sizeClass;
  return header + 1;
}

// Hands the ending thread's magazines to the depots.
struct ThreadExit {
  ~ThreadExit() {
    threadState.gone = true;
    for (std::uint32_t c = 0; c < classCount; ++c) {
      ThreadLists& lists = threadState.lists[c];
      for (Magazine* magazine : {lists.current, lists.reserve}) {
        if (magazine != nullptr) depot(c).keep(magazine);
      }
      lists = ThreadLists{};
    }
  }
  void arm() noexcept { threadState.armed = true; }
};
thread_local ThreadExit threadExit;

// The thread's lists of `sizeClass`, made on first use; null once the thread is ending, or when
// there is no memory for them.
ThreadLists* listsOf(ThreadState& state, std::uint32_t sizeClass) {
  ThreadLists& lists = state.lists[sizeClass];
  if (lists.current != nullptr) return &lists;
  if (state.gone) return nullptr;
  // Without memory for the lists the thread's blocks come from and go to the heap directly: a
  // release never fails.
  auto* current = new (std::nothrow) Magazine();
  auto* reserve = new (std::nothrow) Magazine();
  if (current == nullptr || reserve == nullptr) {
    delete current;
    delete reserve;
    return nullptr;
  }
  if (!state.armed) threadExit.arm();
  lists.current = current;
  lists.reserve = reserve;
  return &lists;
}

}  // namespace

void* HandOffBlockPool::allocate(std::size_t size) {
#if defined(LT_HAND_OFF_POOL_HEAP_ONLY)
  return newBlock(heapClass, sizeof(Header) + size);
#else
  if (size > maxBlockSize) return newBlock(heapClass, sizeof(Header) + size);
  const std::uint32_t sizeClass = classOf(size);
  ThreadLists* lists = listsOf(threadState, sizeClass);
  if (lists == nullptr) return newBlock(heapClass, blockBytes(sizeClass));
  Magazine* magazine = lists->current;
  if (magazine->count == 0) {
    if (lists->reserve->count != 0) {
      std::swap(lists->current, lists->reserve);
    } else if (Magazine* full = depot(sizeClass).exchangeEmpty(magazine)) {
      lists->current = full;
    } else {
      return newBlock(sizeClass, blockBytes(sizeClass));
    }
    magazine = lists->current;
  }
  Header* const block = magazine->blocks[--magazine->count];
  // The next block was released on some thread, maybe another: its lines are fetched while this
  // one is filled.
  if (magazine->count != 0) {
    const char* next = reinterpret_cast<const char*>(magazine->blocks[magazine->count - 1] + 1);
    const std::size_t bytes = std::min(blockBytes(sizeClass) - sizeof(Header), prefetchedBlockBytes);
    prefetchForWrite(next - cacheLineBytes + 1, next + bytes);
  }
  return block + 1;
#endif
}

void HandOffBlockPool::release(void* block) noexcept {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  const std::uint32_t sizeClass = header->sizeClass;
  ThreadLists* lists = sizeClass == heapClass ? nullptr : listsOf(threadState, sizeClass);
  if (lists == nullptr) {
    std::free(header);
    return;
  }
  Magazine* magazine = lists->current;
  if (magazine->count == magazineSize) {
    if (lists->reserve->count != magazineSize) {
      std::swap(lists->current, lists->reserve);
    } else {
      // Both full: the current one goes to the depot for a thread that allocates.
      lists->current = depot(sizeClass).exchangeFull(magazine);
    }
    magazine = lists->current;
  }
  magazine->blocks[magazine->count++] = header;
}

DataBlock HandOffBlockPool::allocateData(std::size_t length) {
  if (length == 0 || length > maxBlockSize) return DataBlock::allocate(length);
  return DataBlock{Buffer(static_cast<char*>(allocate(length)), BufferDeleter{&releaseBuffer}), length};
}

void HandOffBlockPool::releaseBuffer(char* bytes) noexcept { release(bytes); }

std::size_t HandOffBlockPool::threadFreeBlocks() {
  std::size_t blocks = 0;
  for (const ThreadLists& lists : threadState.lists) {
    for (const Magazine* magazine : {lists.current, lists.reserve}) {
      if (magazine != nullptr) blocks += magazine->count;
    }
  }
  return blocks;
}

std::size_t HandOffBlockPool::depotBlocksNow() {
  std::size_t blocks = 0;
  for (std::uint32_t c = 0; c < classCount; ++c) blocks += depot(c).blocks();
  return blocks;
}

bool HandOffBlockPool::pools() {
#if defined(LT_HAND_OFF_POOL_HEAP_ONLY)
  return false;
#else
  return true;
#endif
}

}  // namespace foundation::vorant::carrier::framing
