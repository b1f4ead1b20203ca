#pragma once
// prefetchForWrite: asks the processor to fetch the cache lines of [from, to), for writing, ahead
// of the stores that fill them. The pools hand out memory that another thread freed, so its lines
// usually sit in another processor's cache: fetched while the thread still works on what came
// before, their transfer overlaps that work instead of stalling the stores that fill them. A hint
// only: no line is read or written, none faults, and a processor without it does nothing.
//
// Thread safety: a pure function.

#include <cstddef>
#include <cstdint>

namespace foundation::vorant::carrier::framing {

inline constexpr std::size_t cacheLineBytes = 64;

inline void prefetchLineForWrite(const void* at) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Asks for the line in exclusive state: the store that follows needs no second request.
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(at, 1, 3);
#else
  (void)at;
#endif
}

/// Every line that starts in [from, to).
inline void prefetchForWrite(const char* from, const char* to) noexcept {
  auto line = (reinterpret_cast<std::uintptr_t>(from) + cacheLineBytes - 1) & ~std::uintptr_t{cacheLineBytes - 1};
  for (const auto end = reinterpret_cast<std::uintptr_t>(to); line < end; line += cacheLineBytes) {
    prefetchLineForWrite(reinterpret_cast<const void*>(line));
  }
}

}  // namespace foundation::vorant::carrier::framing
