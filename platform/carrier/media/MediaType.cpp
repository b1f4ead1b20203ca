/*
 * Converts media kinds to text and back through one table, so both directions share the same
 * spellings. Reading ignores ASCII case and strips an optional prefix before the lookup, which is
 * how the qualified and lower-case forms read back.
 */
#include "platform/carrier/media/MediaType.hpp"

#include <charconv>

namespace foundation::vorant::carrier::media {

namespace {

constexpr std::string_view qualifier = "MediaType::";

struct Name {
  MediaType type;
  std::string_view text;
};

constexpr Name names[] = {
    {MediaType::None, "None"},
    {MediaType::Tcp, "TcpSocket"},
    {MediaType::Pipe, "NamedPipe"},
    {MediaType::AnonymousPipe, "AnonymousNamedPipe"},
};

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string toString(MediaType type, bool qualified, bool lowerCase) {
  std::string text = qualified ? std::string(qualifier) : std::string();
  bool named = false;
  for (const auto& name : names) {
    if (name.type == type) {
      text += name.text;
      named = true;
    }
  }
  // A value outside the table keeps its number: 9 gives "Invalid(9)", which toMediaType reads as
  // None.
  if (!named) text += "Invalid(" + std::to_string(static_cast<unsigned>(type)) + ")";
  if (lowerCase) {
    for (char& c : text) c = lowerAscii(c);
  }
  return text;
}

MediaType toMediaType(std::string_view text) {
  if (text.size() >= qualifier.size() && equalsIgnoringCase(text.substr(0, qualifier.size()), qualifier)) {
    text.remove_prefix(qualifier.size());
  }
  for (const auto& name : names) {
    if (equalsIgnoringCase(text, name.text)) return name.type;
  }
  unsigned value = 0;
  // from_chars accepts no sign or leading space for an unsigned value, and the end check refuses
  // trailing text: "2" gives Pipe, while "2x" and the unlisted "7" both give None.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    for (const auto& name : names) {
      if (static_cast<unsigned>(name.type) == value) return name.type;
    }
  }
  return MediaType::None;
}

}  // namespace foundation::vorant::carrier::media
