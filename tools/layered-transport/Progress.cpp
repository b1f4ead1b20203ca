/*
 * Reports how far a counted run has come, as a bar on a terminal or as plain lines elsewhere.
 * update() is called repeatedly and thins out its own output, by time for the bar and by tenths
 * for the lines; finish() then prints the closing state without that limit.
 */
#include "tools/layered-transport/Progress.hpp"

#include "tools/layered-transport/Console.hpp"

#include <algorithm>

namespace tool {

// A total of at least 1 keeps the later divisions valid. Setting lastDraw_ one second back lets
// the first update() draw at once.
Progress::Progress(std::string label, std::uint64_t total, bool plainLines)
    : label_(std::move(label)), total_(std::max<std::uint64_t>(total, 1)), start_(std::chrono::steady_clock::now()),
      lastDraw_(start_ - std::chrono::seconds(1)), plainLines_(plainLines) {}

void Progress::update(std::uint64_t done, std::uint64_t bytes) {
  if (Console::isTerminal()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    privateDraw(done, bytes);
    return;
  }
  if (!plainLines_) return;
  // One call may pass several tenths: with 350 of 1000 done, the lines for 100, 200 and 300 are
  // printed together. The tenth step prints nothing, as finish() reports the end.
  while (nextStep_ <= 10 && done * 10 >= nextStep_ * total_) {
    const std::uint64_t shown = nextStep_ * total_ / 10;
    if (nextStep_ < 10) Console::line(label_ + ": " + std::to_string(shown) + "/" + std::to_string(total_) + " (" +
                                      std::to_string(nextStep_ * 10) + "%)");
    ++nextStep_;
  }
}

void Progress::finish(std::uint64_t done, std::uint64_t bytes) {
  if (Console::isTerminal()) {
    privateDraw(done, bytes);
    Console::endRedraw();
    return;
  }
  if (!plainLines_) return;
  Console::line(label_ + ": " + std::to_string(done) + "/" + std::to_string(total_) + " (" +
                std::to_string(done * 100 / total_) + "%)");
}

void Progress::privateDraw(std::uint64_t done, std::uint64_t bytes) {
  constexpr std::uint64_t width = 30;
  // 500 of 1000 fills 15 of 30 cells. The cap matters when done exceeds the total, because width -
  // filled is unsigned and would wrap.
  const std::uint64_t filled = std::min(width, done * width / total_);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text = label_ + " [" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  const std::string percent = std::to_string(done * 100 / total_) + "%";
  // Pads the percentage to four characters, so the text behind it does not shift between 5% and
  // 100%.
  text += std::string(4 - std::min<std::size_t>(4, percent.size()), ' ') + percent + "  " + std::to_string(done) + "/" +
          std::to_string(total_);
  if (seconds > 0.0) text += "  " + Console::bytes(static_cast<double>(bytes) / seconds) + "/s";
  Console::redraw(text);
}

}  // namespace tool
