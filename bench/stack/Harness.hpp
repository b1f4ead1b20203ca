#pragma once
// The measuring harness of the stack benchmark: summaries of repeated runs (median, min, max),
// percentiles of latency samples, the records of one benchmark run, and their output forms —
// a table on the terminal, CSV, JSON and an SVG chart of throughput against payload size.
//
// A record is one figure of one case: its section ("throughput", "latency", "sessions"), the
// medium ("tcp", "local"), the case name ("stack", "stack 4 threads", "raw", …), the payload size
// (0 when it has none), the metric ("envelopes/s", "MB/s", "p50 us", …) and the summary of the
// runs. Targets are checked against records and printed as verdicts.
//
// Thread safety: none; the benchmark's main thread owns the results.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench::stack {

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  std::vector<double> runs;

  static Summary of(std::vector<double> values);
};

/// The value below which `fraction` (0..1) of `samples` lie (nearest rank); sorts `samples`.
double percentile(std::vector<double>& samples, double fraction);

struct Record {
  std::string section;
  std::string medium;
  std::string caseName;
  std::size_t payload = 0;
  std::string metric;
  Summary summary;
};

struct Verdict {
  std::string target;
  std::string measured;
  bool met = false;
};

class Results {
 public:
  void add(Record record);
  /// Adds the records and notes of `other`: a record of a figure that is here already adds its
  /// runs to this one's (the summary is made again over all of them); a note that is here already
  /// is not repeated. Verdicts are not taken.
  void merge(const Results& other);
  const Record* find(const std::string& section, const std::string& medium, const std::string& caseName,
                     std::size_t payload, const std::string& metric) const;
  const std::vector<Record>& records() const { return records_; }

  void addVerdict(Verdict verdict) { verdicts_.push_back(std::move(verdict)); }
  const std::vector<Verdict>& verdicts() const { return verdicts_; }

  void addNote(std::string note) { notes_.push_back(std::move(note)); }

  /// The terminal table: each stack figure beside its raw figure and their ratio.
  void printTable(std::ostream& os) const;
  void writeCsv(std::ostream& os) const;
  /// `machine` is a short description of the host (cores, kernel) for the reader of the file.
  void writeJson(std::ostream& os, const std::string& machine) const;
  /// Throughput (MB/s, logarithmic) against payload size for every stack and raw series.
  void writeSvg(std::ostream& os) const;

 private:
  std::vector<Record> records_;
  std::vector<Verdict> verdicts_;
  std::vector<std::string> notes_;
};

/// How long and how often each case runs.
struct Plan {
  int runs = 5;
  double secondsPerRun = 0.5;
  std::uint64_t fixedCount = 0;  // not 0: every run takes exactly this many items, no sizing run
};

/// Runs `runOnce(count)` (answering the seconds it took for `count` items) once with
/// `trialCount` to size the count for `plan.secondsPerRun`, then `plan.runs` times; answers the
/// items per second of each run.
std::vector<double> ratesOf(const std::function<double(std::uint64_t)>& runOnce, std::uint64_t trialCount,
                            const Plan& plan, std::uint64_t maxCount = UINT64_MAX);

/// The records of one throughput figure: items/s under `rateMetric` and, when `payload` is not 0,
/// the payload bytes under "MB/s" (1 MB = 1e6 B).
void addThroughput(Results& results, const std::string& medium, const std::string& caseName, std::size_t payload,
                   const std::vector<double>& rates, const std::string& rateMetric);

/// The records of one latency figure: p50, p99 and p99.9 in microseconds, one value per run.
void addLatency(Results& results, const std::string& medium, const std::string& caseName,
                const std::vector<std::vector<double>>& runs);

/// "100 B", "1 KiB", "64 KiB", "1 MiB".
std::string sizeText(std::size_t bytes);
/// A figure with three significant digits and an SI suffix ("1.52 M", "873 k", "12.3").
std::string siText(double value);

}  // namespace bench::stack
