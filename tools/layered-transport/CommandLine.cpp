/*
 * Turns a subcommand's raw arguments into options, positionals and a rest list, and renders the
 * help page from the same option table. The constructor completes the table; parse() looks names
 * up in it and files values under the option's long name, so short and long spellings share one
 * list that ParsedArguments reads back. Values stay text during parsing, and the static
 * parseNumber() and parseSize() convert and range-check them afterwards. Bad input leaves through
 * UsageError.
 */
#include "tools/layered-transport/CommandLine.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

namespace tool {

std::size_t ParsedArguments::count(const std::string& longName) const {
  const auto found = given_.find(longName);
  return found == given_.end() ? 0 : found->second.size();
}

// The last occurrence wins: "--size 1K --size 2K" yields "2K". A flag that was given yields an
// empty string, which is not the same as nullopt for an option that was not given.
std::optional<std::string> ParsedArguments::value(const std::string& longName) const {
  const auto found = given_.find(longName);
  if (found == given_.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

std::vector<std::string> ParsedArguments::values(const std::string& longName) const {
  const auto found = given_.find(longName);
  return found == given_.end() ? std::vector<std::string>{} : found->second;
}

CommandLine::CommandLine(std::string command, std::string usage, std::string description,
                         std::vector<OptionSpec> options)
    : command_(std::move(command)), usage_(std::move(usage)), description_(std::move(description)),
      options_(std::move(options)) {
  // Appended after the subcommand's own entries, so they close the help page. Lookups take the
  // first match, so an earlier entry with the same name would hide them.
  options_.push_back({"verbose", 'v', "", "print the library's diagnostic log on standard error (twice: traces)"});
  options_.push_back({"help", 'h', "", "show this help"});
}

// The pointer refers into options_ and stays valid while this object and its table are unchanged.
// Null means there is no such name, which parse() turns into an error.
const OptionSpec* CommandLine::privateFindLong(const std::string& name) const {
  const auto found = std::find_if(options_.begin(), options_.end(), [&name](const OptionSpec& o) { return o.longName == name; });
  return found == options_.end() ? nullptr : &*found;
}

const OptionSpec* CommandLine::privateFindShort(char name) const {
  const auto found = std::find_if(options_.begin(), options_.end(), [name](const OptionSpec& o) { return o.shortName == name; });
  return found == options_.end() ? nullptr : &*found;
}

ParsedArguments CommandLine::parse(const std::vector<std::string>& arguments) const {
  ParsedArguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Tested before the long options, which would otherwise read "--" as an option with an empty
    // name. What follows is copied without being interpreted.
    if (argument == "--") {
      parsed.hasRest = true;
      parsed.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string> inlineValue;
    std::string shown;
    if (argument.rfind("--", 0) == 0) {
      const std::size_t equals = argument.find('=');
      // For "--count=5" the '=' is at index 7, so 5 characters from index 2 give "count" and the
      // rest gives "5". "--count=" carries an empty but present value, so the next argument is not
      // consumed.
      const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      if (equals != std::string::npos) inlineValue = argument.substr(equals + 1);
      spec = privateFindLong(name);
      shown = "--" + name;
      if (spec == nullptr) throw UsageError("unknown option " + shown + " (see 'layered-transport " + command_ + " --help')");
    } else if (argument.size() >= 2 && argument[0] == '-' && !std::isdigit(static_cast<unsigned char>(argument[1]))) {
      // -v, -vv, -n5, -n 5
      for (std::size_t k = 1; k < argument.size(); ++k) {
        // Letters are read one by one: in "-vn5" v is filed as a flag, then n takes the remaining
        // "5" and ends the scan.
        spec = privateFindShort(argument[k]);
        shown = std::string("-") + argument[k];
        if (spec == nullptr) throw UsageError("unknown option " + shown + " (see 'layered-transport " + command_ + " --help')");
        if (!spec->valueName.empty()) {
          if (k + 1 < argument.size()) inlineValue = argument.substr(k + 1);
          break;
        }
        // The last flag of a cluster is left to the shared code after the loop. "-vv" thus adds
        // one entry here and one there, and count() answers 2.
        if (k + 1 < argument.size()) parsed.given_[spec->longName].emplace_back();
      }
    } else {
      // A lone "-" and a dash followed by a digit, such as "-5", also count as positional.
      parsed.positional.push_back(argument);
      continue;
    }
    if (spec->valueName.empty()) {
      if (inlineValue) throw UsageError("option " + shown + " takes no value");
      parsed.given_[spec->longName].emplace_back();
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= arguments.size()) throw UsageError("option " + shown + " needs a value (" + spec->valueName + ")");
      // The next argument is taken whatever it looks like, even with a leading dash; advancing i
      // keeps it from being parsed again.
      inlineValue = arguments[++i];
    }
    parsed.given_[spec->longName].push_back(*inlineValue);
  }
  return parsed;
}

std::string CommandLine::help() const {
  std::ostringstream out;
  out << "Usage: layered-transport " << usage_ << "\n\n" << description_ << "\n\nOptions:\n";
  // Two passes: the help column can be placed only once the widest left part is known. That widest
  // entry gets two spaces, shorter ones more.
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const OptionSpec& option : options_) {
    std::string text = option.shortName != 0 ? std::string("  -") + option.shortName + ", " : std::string("      ");
    text += "--" + option.longName;
    if (!option.valueName.empty()) text += " " + option.valueName;
    width = std::max(width, text.size());
    left.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < options_.size(); ++i) {
    out << left[i] << std::string(width + 2 - left[i].size(), ' ') << options_[i].help << '\n';
  }
  return out.str();
}

namespace {

// The digits of `text` as a number; empty when it is not only digits or overflows 64 bits.
std::optional<std::uint64_t> digitsValue(const std::string& text) {
  // The largest 64-bit value has 20 digits, so longer text is refused, leading zeros included.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a next digit 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string rangeText(std::uint64_t min, std::uint64_t max) {
  return std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

std::uint64_t CommandLine::parseNumber(const std::string& text, const std::string& what, std::uint64_t min,
                                       std::uint64_t max) {
  const std::optional<std::uint64_t> value = digitsValue(text);
  if (!value || *value < min || *value > max) {
    throw UsageError(what + ": '" + text + "' is not a whole number from " + rangeText(min, max));
  }
  return *value;
}

std::uint64_t CommandLine::parseSize(const std::string& text, const std::string& what, std::uint64_t min,
                                     std::uint64_t max) {
  std::string digits = text;
  std::uint64_t unit = 1;
  if (!digits.empty()) {
    switch (std::toupper(static_cast<unsigned char>(digits.back()))) {
      case 'K': unit = 1024; break;
      case 'M': unit = 1024 * 1024; break;
      case 'G': unit = 1024 * 1024 * 1024; break;
      default: break;
    }
    // A bare "K" leaves an empty string here, which digitsValue() rejects.
    if (unit != 1) digits.pop_back();
  }
  const std::optional<std::uint64_t> value = digitsValue(digits);
  // Dividing max first keeps the products from overflowing. With max 16 MiB and suffix M the limit
  // is 16, so "16M" passes and "17M" fails before it is multiplied.
  if (!value || *value > max / unit || *value * unit < min || *value * unit > max) {
    throw UsageError(what + ": '" + text + "' is not a size from " + rangeText(min, max) +
                     " bytes (a number, optionally followed by K, M or G)");
  }
  return *value * unit;
}

}  // namespace tool
