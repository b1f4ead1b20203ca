// Benchmarks of the full stack beside the raw socket limit, client and server in two processes.
//
// The program is the client; it starts itself again as the server ("--serve raw|stack") and
// talks to it over a control channel (two pipes) besides the connections that are measured.
//
// Cases, on TCP loopback and on the local socket:
//   throughput  envelopes posted to the client's exchange, carried by the postal carrier, read by
//               the server's stream and delivered into a queue that a consumer drains; payloads
//               of 100 B, 1 KiB, 64 KiB and 1 MiB; one sending thread, four, and ten sessions with
//               one sending thread each; beside a plain socket streaming the same payloads in
//               batched writes;
//   latency     Session::ping, and a request/reply envelope pair between a client queue and a
//               server queue, beside a plain 64-byte ping-pong;
//   sessions    connection set-ups per second (until the hello reply), resident memory and
//               threads per idle session for many sessions on one session server.
// Each case runs several times; the table shows median [min .. max]; a CSV, a JSON and an SVG
// file are written to the output folder. The raw cases and the stack cases take --rounds turns
// (two unless asked otherwise), each of --runs runs, and every figure sums up the runs of all
// turns: on a machine whose speed between two threads changes over time (where the scheduler of
// a virtual machine's host puts its processors, for instance) the raw and the stack figures then
// sample the same stretch of time rather than one after the other.
//
// Usage: bench_stack [--quick] [--runs N] [--rounds N] [--seconds S] [--out DIR] [--raw-only]
//                    [--media tcp,local] [--sizes 100,1024,...] [--cases raw,throughput,latency,sessions]
//                    (throughput-1, throughput-4, throughput-sessions: one shape of the throughput case)
//                    [--sessions N (idle)] [--connects N] [--fan-out N] [--pings N]
//                    [--count N (items per throughput run, no sizing run: for profilers)]
//                    [--pool-threads N (carrier pool threads per process; default: the pool's own)]

#include "bench/stack/BenchConfig.hpp"
#include "bench/stack/Control.hpp"
#include "bench/stack/Harness.hpp"
#include "bench/stack/RawSocket.hpp"
#include "bench/stack/StackClient.hpp"
#include "bench/stack/StackServer.hpp"
#include "platform/carrier/stream/LocalSendLending.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace bench::stack;

using Config = BenchConfig;

Config parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--quick") {
      c.plan.runs = 3;
      c.rounds = 1;
      c.plan.secondsPerRun = 0.15;
      c.pings = 3000;
      c.connects = 200;
      c.idleRuns = 1;
    } else if (a == "--runs") {
      // Per turn (see --rounds).
      c.plan.runs = std::max(1, std::stoi(value()));
    } else if (a == "--rounds") {
      c.rounds = std::max(1, std::stoi(value()));
    } else if (a == "--seconds") {
      c.plan.secondsPerRun = std::stod(value());
    } else if (a == "--count") {
      c.plan.fixedCount = std::stoull(value());
    } else if (a == "--pings") {
      c.pings = std::stoull(value());
    } else if (a == "--sessions") {
      c.idleSessions = std::stoull(value());
    } else if (a == "--connects") {
      c.connects = std::stoull(value());
    } else if (a == "--connect-warmups") {
      c.connectWarmups = std::max(0, std::stoi(value()));
    } else if (a == "--out") {
      c.out = value();
    } else if (a == "--pool-threads") {
      c.poolThreads = std::stoull(value());
    } else if (a == "--fan-out") {
      c.sessionFanOut = std::stoull(value());
    } else if (a == "--local-lending") {
      c.localLending = true;
    } else if (a == "--raw-only") {
      c.rawOnly = true;
    } else if (a == "--sizes") {
      std::istringstream list(value());
      c.sizes.clear();
      for (std::string m; std::getline(list, m, ',');) c.sizes.push_back(std::stoull(m));
    } else if (a == "--cases") {
      std::istringstream list(value());
      c.cases.clear();
      for (std::string m; std::getline(list, m, ',');) c.cases.insert(m);
    } else if (a == "--media") {
      std::istringstream list(value());
      c.media.clear();
      for (std::string m; std::getline(list, m, ',');) c.media.push_back(m);
    } else {
      throw std::invalid_argument("unknown argument: " + std::string(a));
    }
  }
  return c;
}

std::string loadText() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  std::ostringstream os;
  os << "load average " << one;
  return os.str();
}

std::string machineText() {
  utsname u{};
  ::uname(&u);
  std::ostringstream os;
  os << std::thread::hardware_concurrency() << " hardware threads, " << u.sysname << " " << u.release << " "
     << u.machine << ", " << loadText();
  return os.str();
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// ---------------------------------------------------------------------------------------------
// Raw limit

int serveRaw(LineChannel& control, const std::string& localPath) {
  RawServer server(localPath);
  control.writeLine("ready " + std::to_string(server.tcpPort()));
  for (std::string line; control.readLine(line, std::chrono::hours(24));) {
    if (line == "quit") break;
  }
  return 0;
}

void runRaw(const Config& config, const std::string& folder, Results& results) {
  const std::string path = folder + "/raw.sock";
  ServerProcess server(selfPath(), "raw", {path});
  const auto port = static_cast<std::uint16_t>(std::stoi(server.readyText()));
  for (const std::string& medium : config.media) {
    const int fd = rawConnect(medium, port, path);
    for (std::size_t size : config.sizes) {
      const std::uint64_t trial = std::max<std::uint64_t>(4, (64u << 20) / (size + 8));
      auto rates = ratesOf([&](std::uint64_t count) { return rawStream(fd, size, count); }, trial, config.plan);
      addThroughput(results, medium, "raw", size, rates, "envelopes/s");
      std::fprintf(stderr, "  raw %s %s: %s MB/s\n", medium.c_str(), sizeText(size).c_str(),
                   siText(results.find("throughput", medium, "raw", size, "MB/s")->summary.median).c_str());
    }
    rawPingPong(fd, 64, std::min<std::uint64_t>(config.pings, 1000));  // warm-up
    std::vector<std::vector<double>> runs;
    for (int r = 0; r < config.plan.runs; ++r) runs.push_back(rawPingPong(fd, 64, config.pings));
    addLatency(results, medium, "raw ping-pong", runs);
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Targets

void addVerdicts(const Config& config, Results& results) {
  auto median = [&](const std::string& section, const std::string& medium, const std::string& caseName,
                    std::size_t payload, const std::string& metric) -> std::optional<double> {
    const Record* r = results.find(section, medium, caseName, payload, metric);
    if (!r) return std::nullopt;
    return r->summary.median;
  };
  const std::string fanOut = "stack " + std::to_string(config.sessionFanOut) + " sessions";
  for (const std::string& m : config.media) {
    if (auto v = median("throughput", m, "stack", 100, "envelopes/s"))
      results.addVerdict({m + ": 100 B, one session, one thread >= 1.5 M envelopes/s", siText(*v) + " envelopes/s",
                          *v >= 1.5e6});
    auto stack1M = median("throughput", m, "stack", 1024 * 1024, "MB/s");
    auto raw1M = median("throughput", m, "raw", 1024 * 1024, "MB/s");
    if (stack1M && raw1M)
      results.addVerdict({m + ": 1 MiB envelopes >= 90 % of raw bandwidth",
                          siText(*stack1M) + " of " + siText(*raw1M) + " MB/s = " +
                              std::to_string(int(100 * *stack1M / *raw1M + 0.5)) + " %",
                          *stack1M >= 0.9 * *raw1M});
    auto rr50 = median("latency", m, "request/reply 64 B", 0, "p50 us");
    auto rr99 = median("latency", m, "request/reply 64 B", 0, "p99 us");
    auto raw50 = median("latency", m, "raw ping-pong", 0, "p50 us");
    if (rr50 && raw50)
      results.addVerdict({m + ": request/reply p50 <= 2.5 x raw ping-pong p50",
                          siText(*rr50) + " us vs " + siText(*raw50) + " us = " + siText(*rr50 / *raw50) + " x",
                          *rr50 <= 2.5 * *raw50});
    if (rr50 && rr99)
      results.addVerdict({m + ": request/reply p99 <= 2 x its p50",
                          siText(*rr99) + " us vs " + siText(*rr50) + " us = " + siText(*rr99 / *rr50) + " x",
                          *rr99 <= 2 * *rr50});
    if (auto v = median("sessions", m, "connect, 1 thread", 0, "set-ups/s"))
      results.addVerdict({m + ": >= 2,000 connection set-ups/s (one connecting thread)", siText(*v) + " /s",
                          *v >= 2000});
    const std::string idle = std::to_string(config.idleSessions) + " idle, server";
    if (auto v = median("sessions", m, idle, 0, "KiB/session"))
      results.addVerdict({m + ": < 128 KiB resident memory per idle session (server)", siText(*v) + " KiB",
                          *v < 128});
    for (std::size_t size : config.sizes) {
      auto single = median("throughput", m, "stack", size, "envelopes/s");
      auto many = median("throughput", m, fanOut, size, "envelopes/s");
      if (single && many)
        results.addVerdict({m + ": " + std::to_string(config.sessionFanOut) + " sessions sending, " + sizeText(size) +
                                ": sum >= one session",
                            siText(*many) + " vs " + siText(*single) + " envelopes/s", *many >= *single});
    }
  }
}

// ---------------------------------------------------------------------------------------------

void writeOutputs(const Config& config, const Results& results) {
  std::filesystem::create_directories(config.out);
  const std::filesystem::path dir(config.out);
  {
    std::ofstream csv(dir / "stack_bench.csv");
    results.writeCsv(csv);
  }
  {
    std::ofstream json(dir / "stack_bench.json");
    results.writeJson(json, machineText());
  }
  {
    std::ofstream svg(dir / "stack_bench_throughput.svg");
    results.writeSvg(svg);
  }
  std::cout << "\nwritten: " << (dir / "stack_bench.csv").string() << ", " << (dir / "stack_bench.json").string()
            << ", " << (dir / "stack_bench_throughput.svg").string() << "\n";
}

int serveMain(int argc, char** argv) {
  auto control = childChannel(argc, argv);
  const std::string mode = argv[2];
  std::vector<std::string> rest;
  for (int i = 6; i < argc; ++i) rest.push_back(argv[i]);
  if (mode == "raw" && !rest.empty()) return serveRaw(*control, rest[0]);
  if (mode == "stack" && !rest.empty()) {
    if (rest.size() > 1 && rest[1] == "lend") foundation::vorant::carrier::stream::LocalSendLending::enable(true);
    return serveStack(*control, std::stoull(rest[0]));
  }
  std::fprintf(stderr, "unknown server mode %s\n", mode.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 2 && std::string_view(argv[1]) == "--serve") return serveMain(argc, argv);
    const Config config = parse(argc, argv);
    if (config.localLending) foundation::vorant::carrier::stream::LocalSendLending::enable(true);
    char folderTemplate[] = "/tmp/lt-stack-bench-XXXXXX";
    if (!::mkdtemp(folderTemplate)) throw std::runtime_error("mkdtemp failed");
    const std::string folder = folderTemplate;
    Results results;
    const std::string startMachine = machineText();
    std::fprintf(stderr, "machine: %s; %d runs per case in each of %d turns, about %.2f s per run\n",
                 startMachine.c_str(), config.plan.runs, config.rounds, config.plan.secondsPerRun);
    for (int round = 1; round <= config.rounds; ++round) {
      if (config.rounds > 1) std::fprintf(stderr, "round %d of %d\n", round, config.rounds);
      Results turn;
      std::fprintf(stderr, "raw limit...\n");
      if (config.wants("raw")) runRaw(config, folder, turn);
      if (!config.rawOnly && (config.wantsAny("throughput") || config.wants("latency") || config.wants("sessions"))) {
        std::fprintf(stderr, "full stack...\n");
        runStack(config, selfPath(), turn);
      }
      results.merge(turn);
    }
    addVerdicts(config, results);
    results.addNote("MB/s counts payload bytes only (1 MB = 1e6 B); raw records carry an 8-byte header");
    results.addNote("machine at start: " + startMachine + "; at the end: " + loadText());
    results.addNote(config.poolThreads ? "carrier pool threads per process: " + std::to_string(config.poolThreads)
                                       : "carrier pool threads per process: the pool's default");
    results.addNote(config.localLending ? "local socket: large frame data lent (spliced), --local-lending"
                                        : "local socket: large frame data copied (the default)");
    results.printTable(std::cout);
    writeOutputs(config, results);
    std::filesystem::remove_all(folder);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stack: %s\n", e.what());
    return 1;
  }
}
