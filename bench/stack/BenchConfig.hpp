#pragma once
// What one benchmark run measures and for how long (from the command line).
//
// Thread safety: a plain value, read by every case.

#include "bench/stack/Harness.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench::stack {

struct BenchConfig {
  Plan plan;
  std::uint64_t pings = 20000;       // round trips per latency run
  std::size_t idleSessions = 1000;   // sessions held open for the memory figure
  std::size_t connects = 500;        // set-ups per connection-rate run
  std::size_t sessionFanOut = 10;    // sessions of the "sessions each sending" case
  bool rawOnly = false;
  std::string out = ".";
  std::vector<std::size_t> sizes{100, 1024, 64 * 1024, 1024 * 1024};
  std::vector<std::string> media{"tcp", "local"};
};

}  // namespace bench::stack
