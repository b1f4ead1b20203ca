#include "platform/carrier/framing/HandOffBlockPool.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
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

constexpr std::size_t cacheLine = 64;
// Size classes: blocks of 64, 128, 256, 512 and 1024 bytes, their header included.
constexpr std::size_t classCount = 5;
constexpr std::size_t smallestBlock = 64;
constexpr std::uint32_t heapClass = classCount;
constexpr std::size_t chainLength = HandOffBlockPool::chainBlocks;
constexpr std::size_t maxDepotChains = HandOffBlockPool::depotBlocks / chainLength;

// In front of every block, padded to the alignment of any object. A free block holds, behind its
// header, the next block of its chain and (the first block of a chain in the depot) the next
// chain.
struct alignas(alignof(std::max_align_t)) Header {
  std::uint32_t sizeClass;  // heapClass: a plain heap block of any size
};
static_assert(sizeof(Header) == alignof(std::max_align_t));
static_assert(HandOffBlockPool::maxBlockSize + sizeof(Header) == smallestBlock << (classCount - 1));
static_assert(smallestBlock >= sizeof(Header) + 2 * sizeof(Header*));

Header*& nextOf(Header* header) { return reinterpret_cast<Header**>(header + 1)[0]; }
Header*& nextChainOf(Header* header) { return reinterpret_cast<Header**>(header + 1)[1]; }

// Free chains of one size class that any thread may take, a stack. Chains are pushed one at a
// time and taken all at once (the taker puts back what it does not keep), so no block is looked
// at by two threads. `chains` bounds the depot; it may run a little ahead while a push that
// finds the depot full backs out.
struct alignas(cacheLine) Depot {
  std::atomic<Header*> head{nullptr};
  std::atomic<std::size_t> chains{0};
};
Depot depots[classCount];

// A thread's free blocks of one size class: the chain it allocates from and releases to, and one
// full chain in reserve. Plain data, reached with one thread-pointer-relative load
// (initial-exec TLS).
struct ThreadLists {
  Header* current;
  std::size_t currentLength;
  Header* reserve;  // a chain of chainLength blocks, or null
};
struct ThreadState {
  ThreadLists lists[classCount];
  bool armed;  // the thread's exit hook is registered
  bool gone;   // the thread is ending: blocks come from and go to the heap
};
[[gnu::tls_model("initial-exec")]] thread_local ThreadState threadState{};

std::size_t blockBytes(std::uint32_t sizeClass) { return smallestBlock << sizeClass; }

std::uint32_t classOf(std::size_t size) {
  const std::size_t need = size + sizeof(Header);
  std::uint32_t sizeClass = 0;
  while (blockBytes(sizeClass) < need) ++sizeClass;
  return sizeClass;
}

void* newBlock(std::uint32_t sizeClass, std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  auto* header = static_cast<Header*>(memory);
  header->sizeClass = sizeClass;
  return header + 1;
}

void freeChain(Header* chain) noexcept {
  while (chain != nullptr) {
    Header* next = nextOf(chain);
    std::free(chain);
    chain = next;
  }
}

// Hands a chain to the depot, or back to the heap when the depot is full.
void pushChain(std::uint32_t sizeClass, Header* chain) noexcept {
  Depot& depot = depots[sizeClass];
  if (depot.chains.fetch_add(1, std::memory_order_relaxed) >= maxDepotChains) {
    depot.chains.fetch_sub(1, std::memory_order_relaxed);
    freeChain(chain);
    return;
  }
  Header* head = depot.head.load(std::memory_order_relaxed);
  do {
    nextChainOf(chain) = head;
  } while (!depot.head.compare_exchange_weak(head, chain, std::memory_order_release, std::memory_order_relaxed));
}

// A chain from the depot, or null when it is empty.
Header* takeChain(std::uint32_t sizeClass) noexcept {
  Depot& depot = depots[sizeClass];
  if (depot.head.load(std::memory_order_relaxed) == nullptr) return nullptr;
  Header* taken = depot.head.exchange(nullptr, std::memory_order_acquire);
  if (taken == nullptr) return nullptr;
  depot.chains.fetch_sub(1, std::memory_order_relaxed);
  Header* rest = nextChainOf(taken);
  if (rest != nullptr) {
    // The other chains go back in one push.
    Header* last = rest;
    while (nextChainOf(last) != nullptr) last = nextChainOf(last);
    Header* head = depot.head.load(std::memory_order_relaxed);
    do {
      nextChainOf(last) = head;
    } while (!depot.head.compare_exchange_weak(head, rest, std::memory_order_release, std::memory_order_relaxed));
  }
  return taken;
}

// Hands the ending thread's free blocks to the depot.
struct ThreadExit {
  ~ThreadExit() {
    threadState.gone = true;
    for (std::size_t c = 0; c < classCount; ++c) {
      ThreadLists& lists = threadState.lists[c];
      if (lists.current != nullptr) pushChain(static_cast<std::uint32_t>(c), lists.current);
      if (lists.reserve != nullptr) pushChain(static_cast<std::uint32_t>(c), lists.reserve);
      lists = ThreadLists{};
    }
  }
  void arm() noexcept { threadState.armed = true; }
};
thread_local ThreadExit threadExit;

}  // namespace

void* HandOffBlockPool::allocate(std::size_t size) {
#if defined(LT_HAND_OFF_POOL_HEAP_ONLY)
  return newBlock(heapClass, sizeof(Header) + size);
#else
  if (size > maxBlockSize) return newBlock(heapClass, sizeof(Header) + size);
  const std::uint32_t sizeClass = classOf(size);
  ThreadState& state = threadState;
  ThreadLists& lists = state.lists[sizeClass];
  Header* header = lists.current;
  if (header == nullptr) {
    if (lists.reserve != nullptr) {
      header = std::exchange(lists.reserve, nullptr);
    } else {
      if (state.gone) return newBlock(heapClass, blockBytes(sizeClass));
      if (!state.armed) threadExit.arm();
      header = takeChain(sizeClass);
      if (header == nullptr) return newBlock(sizeClass, blockBytes(sizeClass));
    }
    lists.currentLength = chainLength;  // at most; only the release side needs it exact
  }
  lists.current = nextOf(header);
  if (lists.currentLength > 0) --lists.currentLength;
  return header + 1;
#endif
}

void HandOffBlockPool::release(void* block) noexcept {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  const std::uint32_t sizeClass = header->sizeClass;
  ThreadState& state = threadState;
  if (sizeClass == heapClass || state.gone) {
    std::free(header);
    return;
  }
  if (!state.armed) threadExit.arm();
  ThreadLists& lists = state.lists[sizeClass];
  if (lists.currentLength >= chainLength) {
    // A full chain: it becomes the reserve, and the reserve before it goes to the depot.
    if (lists.reserve != nullptr) pushChain(sizeClass, lists.reserve);
    lists.reserve = lists.current;
    lists.current = nullptr;
    lists.currentLength = 0;
  }
  nextOf(header) = lists.current;
  lists.current = header;
  ++lists.currentLength;
}

DataBlock HandOffBlockPool::allocateData(std::size_t length) {
  if (length == 0 || length > maxBlockSize) return DataBlock::allocate(length);
  return DataBlock{Buffer(static_cast<char*>(allocate(length)), BufferDeleter{&releaseBuffer}), length};
}

void HandOffBlockPool::releaseBuffer(char* bytes) noexcept { release(bytes); }

std::size_t HandOffBlockPool::threadFreeBlocks() {
  std::size_t blocks = 0;
  for (const ThreadLists& lists : threadState.lists) {
    for (Header* header = lists.current; header != nullptr; header = nextOf(header)) ++blocks;
    for (Header* header = lists.reserve; header != nullptr; header = nextOf(header)) ++blocks;
  }
  return blocks;
}

std::size_t HandOffBlockPool::depotChains() {
  std::size_t chains = 0;
  for (const Depot& depot : depots) chains += depot.chains.load(std::memory_order_relaxed);
  return chains;
}

bool HandOffBlockPool::pools() {
#if defined(LT_HAND_OFF_POOL_HEAP_ONLY)
  return false;
#else
  return true;
#endif
}

}  // namespace foundation::vorant::carrier::framing
