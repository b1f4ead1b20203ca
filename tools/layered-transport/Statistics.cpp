/*
 * Turns the recorded durations into order statistics, a mean and one printable line. Nothing is
 * cached: each figure is worked out from samples_ when asked for, and an empty set gives zero
 * durations.
 */
#include "tools/layered-transport/Statistics.hpp"

#include "tools/layered-transport/Console.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tool {

std::vector<std::chrono::nanoseconds> Statistics::privateSorted() const {
  // Sorts a copy, so samples_ keeps its recording order.
  std::vector<std::chrono::nanoseconds> sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::chrono::nanoseconds Statistics::percentile(double p) const {
  if (samples_.empty()) return {};
  const std::vector<std::chrono::nanoseconds> sorted = privateSorted();
  const double rank = std::ceil(p * static_cast<double>(sorted.size()));
  // Ranks count from 1, indexes from 0: with 10 samples, p 0.99 gives rank 10, index 9. Rank 0 (p
  // = 0) must not reach the unsigned subtraction, which would wrap.
  const std::size_t index = rank < 1.0 ? 0 : std::min(sorted.size() - 1, static_cast<std::size_t>(rank) - 1);
  return sorted[index];
}

std::chrono::nanoseconds Statistics::min() const {
  return samples_.empty() ? std::chrono::nanoseconds{} : *std::min_element(samples_.begin(), samples_.end());
}

std::chrono::nanoseconds Statistics::max() const {
  return samples_.empty() ? std::chrono::nanoseconds{} : *std::max_element(samples_.begin(), samples_.end());
}

std::chrono::nanoseconds Statistics::mean() const {
  if (samples_.empty()) return {};
  const auto total = std::accumulate(samples_.begin(), samples_.end(), std::chrono::nanoseconds{});
  // The signed cast keeps the division signed; fractions of a nanosecond are dropped.
  return total / static_cast<long>(samples_.size());
}

std::string Statistics::summary() const {
  if (samples_.empty()) return "no samples";
  // Sorts twice, once per percentile call.
  return "min " + Console::duration(min()) + ", avg " + Console::duration(mean()) + ", p50 " +
         Console::duration(percentile(0.5)) + ", p99 " + Console::duration(percentile(0.99)) + ", max " +
         Console::duration(max());
}

}  // namespace tool
