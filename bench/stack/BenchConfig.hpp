#pragma once
// What one benchmark run measures and for how long (from the command line).
//
// Thread safety: a plain value, read by every case.

#include "bench/stack/Harness.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace bench::stack {

struct BenchConfig {
  Plan plan{.runs = 3};  // per turn: with the two turns below, six runs of each case
  std::uint64_t pings = 10000;       // round trips per latency run
  std::size_t idleSessions = 1000;   // sessions held open for the memory figure
  int idleRuns = 3;                  // runs of the idle-sessions case (each opens them all anew)
  std::size_t connects = 500;        // set-ups per connection-rate run
  // Connection-rate runs made before the measured ones of each turn, and not counted (their
  // rates go to the notes): over TCP the first run after the other cases is the slowest of its
  // turn, and the figure is the rate that the two processes sustain.
  int connectWarmups = 1;
  std::size_t sessionFanOut = 10;    // sessions of the "sessions each sending" case
  std::size_t poolThreads = 0;       // carrier pool threads per process; 0: the pool's default
  bool rawOnly = false;
  // Both processes turn LocalSendLending on (the local socket's large frame data spliced instead
  // of copied); off by default, as in the library.
  bool localLending = false;
  // Times the raw and the stack cases run in turn; the runs of all turns add up. Two by default:
  // where the copy speed between two processors drifts from minute to minute (a virtual
  // machine's processors moved by its host), a raw figure taken in one stretch and a stack figure
  // taken in the next compare two machines rather than two ways of sending.
  int rounds = 2;
  std::string out = ".";
  std::vector<std::size_t> sizes{100, 1024, 64 * 1024, 1024 * 1024};
  std::vector<std::string> media{"tcp", "local"};
  std::set<std::string> cases{"raw", "throughput", "latency", "sessions"};

  bool wants(const std::string& name) const { return cases.count(name) != 0; }
  /// `prefix` itself or one of its parts ("throughput-1", "throughput-4", "throughput-sessions").
  bool wantsAny(const std::string& prefix) const {
    for (const std::string& c : cases)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

}  // namespace bench::stack
