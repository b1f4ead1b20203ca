#pragma once
// The client half of the full-stack cases: it starts the stack server process, connects
// sessions to it over TCP loopback and the local socket, and measures throughput, latency and
// session set-up and footprint into `results`.
//
// Thread safety: called once, on the main thread; it starts and joins its own sending threads.

#include "bench/stack/BenchConfig.hpp"
#include "bench/stack/Harness.hpp"

#include <string>

namespace bench::stack {

void runStack(const BenchConfig& config, const std::string& program, Results& results);

}  // namespace bench::stack
