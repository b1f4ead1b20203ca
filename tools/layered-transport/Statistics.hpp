#pragma once
// Round-trip samples and their summary: count, minimum, mean, median (p50), p99 and maximum,
// printed as one line ("min 0.101 ms, avg 0.153 ms, p50 0.140 ms, p99 0.390 ms, max 0.412 ms").
//
// Thread safety: none; one thread records and summarises.

#include <chrono>
#include <string>
#include <vector>

namespace tool {

class Statistics {
 public:
  void reserve(std::size_t n) { samples_.reserve(n); }
  void add(std::chrono::nanoseconds sample) { samples_.push_back(sample); }
  std::size_t size() const { return samples_.size(); }

  /// The sample below which the fraction `p` (0 to 1) of the samples lie (nearest rank).
  std::chrono::nanoseconds percentile(double p) const;
  std::chrono::nanoseconds min() const;
  std::chrono::nanoseconds max() const;
  std::chrono::nanoseconds mean() const;

  /// The summary line; "no samples" when empty.
  std::string summary() const;

 private:
  std::vector<std::chrono::nanoseconds> privateSorted() const;

  std::vector<std::chrono::nanoseconds> samples_;
};

}  // namespace tool
