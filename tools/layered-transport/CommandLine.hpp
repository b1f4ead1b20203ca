#pragma once
// A small command-line parser for the tool's subcommands: long options (--name, --name=value,
// --name value), short options (-v, -n 5), repeatable flags and values, positional arguments and
// everything after "--" kept apart. Bad input throws UsageError with a one-line text that names
// what was wrong; `help()` renders the subcommand's help page from the same table.
//
// Thread safety: plain values; used by the main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tool {

/// A fault in the command line: the text names it; the tool prints it and exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string longName;   ///< without the dashes: "count"
  char shortName = 0;     ///< 0 for none
  std::string valueName;  ///< empty for a flag; else the placeholder shown in the help ("N")
  std::string help;       ///< one line
};

/// The result of a parse.
class ParsedArguments {
 public:
  /// How often a flag or a valued option was given.
  std::size_t count(const std::string& longName) const;
  /// The last value given to an option, if any.
  std::optional<std::string> value(const std::string& longName) const;
  /// Every value given to a repeatable option, in order.
  std::vector<std::string> values(const std::string& longName) const;

  std::vector<std::string> positional;
  /// Whether "--" was given, and what followed it.
  bool hasRest = false;
  std::vector<std::string> rest;

 private:
  friend class CommandLine;
  std::map<std::string, std::vector<std::string>> given_;
};

class CommandLine {
 public:
  /// `usage` is the text after "Usage: layered-transport " ("ping [OPTIONS] ENDPOINT").
  CommandLine(std::string command, std::string usage, std::string description, std::vector<OptionSpec> options);

  /// Parses the arguments that follow the subcommand. Throws UsageError for an unknown option,
  /// a missing or unexpected value.
  ParsedArguments parse(const std::vector<std::string>& arguments) const;

  /// The help page: usage, description, options.
  std::string help() const;
  const std::string& command() const { return command_; }

  /// `text` as a whole number within [min, max]; UsageError naming `what` otherwise.
  static std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t min,
                                   std::uint64_t max);
  /// A byte size: a whole number with an optional suffix K (KiB), M (MiB) or G (GiB).
  static std::uint64_t parseSize(const std::string& text, const std::string& what, std::uint64_t min,
                                 std::uint64_t max);

 private:
  const OptionSpec* privateFindLong(const std::string& name) const;
  const OptionSpec* privateFindShort(char name) const;

  std::string command_;
  std::string usage_;
  std::string description_;
  std::vector<OptionSpec> options_;
};

}  // namespace tool
