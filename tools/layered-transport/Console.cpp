/*
 * Writes the tool's messages straight to file descriptors and formats durations, counts and byte
 * amounts for them. The printing functions share one mutex and the redrawOpen flag, which records
 * that a progress line still lacks its newline. redraw() sets the flag; line(), error() and
 * endRedraw() close the open line and clear it, so ordinary text does not run on behind a bar.
 */
#include "tools/layered-transport/Console.hpp"

#include <cstdio>
#include <mutex>
#include <sstream>
#include <iomanip>

#include <unistd.h>

namespace tool {

namespace {

// A function-local static is constructed on first use, and the language makes that construction
// thread-safe.
std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether a redrawn line is open on the terminal (a plain line must end it first).
bool redrawOpen = false;

// write() may accept only part of the text, so the loop goes on with the remainder. Callers hold
// outputMutex(), which keeps the pieces of one message together.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;  // nobody reads: nothing more to do about it
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool Console::isTerminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void Console::line(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  const std::lock_guard<std::mutex> lock(outputMutex());
  if (redrawOpen) {
    out += '\n';
    redrawOpen = false;
  }
  out.append(text);
  out += '\n';
  writeAll(STDOUT_FILENO, out);
}

void Console::redraw(std::string_view text) {
  if (!isTerminal()) return;
  // The carriage return goes back to the first column and the escape sequence erases to the end of
  // the line, so a shorter text leaves no remains of a longer one.
  std::string out = "\r\033[K";
  out.append(text);
  const std::lock_guard<std::mutex> lock(outputMutex());
  redrawOpen = true;
  writeAll(STDOUT_FILENO, out);
}

void Console::endRedraw() {
  const std::lock_guard<std::mutex> lock(outputMutex());
  if (!redrawOpen) return;
  redrawOpen = false;
  writeAll(STDOUT_FILENO, "\n");
}

void Console::error(std::string_view command, std::string_view text) {
  std::string out = "layered-transport";
  if (!command.empty()) {
    out += ' ';
    out.append(command);
  }
  out += ": ";
  out += oneLine(text);
  out += '\n';
  const std::lock_guard<std::mutex> lock(outputMutex());
  // The newline goes to standard output, where the open line was drawn, and before the error text.
  if (redrawOpen) {
    writeAll(STDOUT_FILENO, "\n");
    redrawOpen = false;
  }
  writeAll(STDERR_FILENO, out);
}

std::string Console::oneLine(std::string_view text) {
  static constexpr std::string_view because = "\nbecause: ";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Tested before the plain line break, because the marker itself starts with one: "a\nbecause:
    // b" becomes "a: b".
    if (text.substr(i, because.size()) == because) {
      out += ": ";
      i += because.size();
    } else if (text[i] == '\n' || text[i] == '\r') {
      // No space is added at the start or after another space, so a run of breaks folds into one.
      if (!out.empty() && out.back() != ' ') out += ' ';
      ++i;
      while (i < text.size() && text[i] == ' ') ++i;
    } else {
      out += text[i++];
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Console::duration(std::chrono::nanoseconds value) {
  const double ns = static_cast<double>(value.count());
  std::ostringstream out;
  out << std::fixed;
  if (ns < 1e6) {
    out << std::setprecision(3) << ns / 1e6 << " ms";
  } else if (ns < 1e9) {
    // Two decimals below 100 ms and one from there on: 12.345 ms prints as two decimals, 250 ms as
    // "250.0 ms".
    out << std::setprecision(ns < 1e8 ? 2 : 1) << ns / 1e6 << " ms";
  } else {
    out << std::setprecision(2) << ns / 1e9 << " s";
  }
  return out.str();
}

std::string Console::count(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string Console::bytes(double value) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // The second condition stops at the last unit, so larger values stay in TiB. 1536 is divided
  // once and prints as "1.5 KiB".
  while (value >= 1024.0 && unit + 1 < sizeof(units) / sizeof(units[0])) {
    value /= 1024.0;
    ++unit;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(unit == 0 ? 0 : 1) << value << ' ' << units[unit];
  return out.str();
}

}  // namespace tool
