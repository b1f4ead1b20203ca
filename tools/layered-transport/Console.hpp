#pragma once
// The tool's output: whole lines on standard output, one line at a time even when several
// threads print (session events arrive on pool and monitor threads), and the one-line error
// form "layered-transport <command>: <what was wrong>" on standard error. Knows whether standard
// output is a terminal, so that progress can be drawn in place there and printed as plain lines
// elsewhere.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tool {

class Console {
 public:
  /// Prints one line (a newline is added).
  static void line(std::string_view text);
  /// Redraws the current terminal line with `text` (no newline); only on a terminal.
  static void redraw(std::string_view text);
  /// Ends a line that `redraw` drew.
  static void endRedraw();
  /// "layered-transport <command>: <text>" on standard error, with every line break of `text`
  /// folded so that the error stays on one line.
  static void error(std::string_view command, std::string_view text);
  static bool isTerminal();

  /// The text of an exception as one line: "\nbecause: " becomes ": ", other line breaks spaces.
  static std::string oneLine(std::string_view text);

  /// 0.123 ms, 12.3 ms, 1.23 s.
  static std::string duration(std::chrono::nanoseconds value);
  /// "1 echo", "2 echoes": `n` with the singular or the plural.
  static std::string count(std::uint64_t n, std::string_view one, std::string_view many);
  /// 512 B, 4.0 KiB, 1.5 MiB.
  static std::string bytes(double value);
};

}  // namespace tool
