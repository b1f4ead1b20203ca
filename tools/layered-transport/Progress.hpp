#pragma once
// Progress of a counted run ("sending 1000 envelopes"). On a terminal a bar is redrawn in place
// at most ten times a second:
//   sending [##########----------]  50%   500/1000   12.3 MiB/s
// Elsewhere (a pipe, a file, a test) plain lines are printed at every tenth of the way:
//   sending: 500/1000 (50%)
//
// Thread safety: none; the thread that runs the work reports its progress.

#include <chrono>
#include <cstdint>
#include <string>

namespace tool {

class Progress {
 public:
  /// `plainLines` false: nothing at all is printed when standard output is not a terminal.
  Progress(std::string label, std::uint64_t total, bool plainLines = true);

  /// `done` of the total are finished, `bytes` moved so far.
  void update(std::uint64_t done, std::uint64_t bytes);
  /// Draws the final state and ends the bar's line.
  void finish(std::uint64_t done, std::uint64_t bytes);

 private:
  void privateDraw(std::uint64_t done, std::uint64_t bytes);

  std::string label_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool plainLines_;
  std::uint64_t nextStep_ = 1;  // plain lines: the next tenth to report
};

}  // namespace tool
