#pragma once
// The kinds of media the carrier offers, and their text forms. The text of a medium is what a
// parent writes on a launched child's command line to say over which medium it is reached, so
// `toMediaType` reads back every form that `toString` writes.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace foundation::vorant::carrier::media {

enum class MediaType : std::uint8_t {
  None = 0,
  Tcp = 1,            ///< a TCP socket
  Pipe = 2,           ///< a named pipe reached by name (a Unix-domain stream socket)
  AnonymousPipe = 3,  ///< one end of an anonymous pipe pair, passed by handle
};

/// The text of `type`: "None", "TcpSocket", "NamedPipe", "AnonymousNamedPipe", or "Invalid(<n>)".
/// `qualified` puts "MediaType::" in front; `lowerCase` writes the whole text in lower case.
std::string toString(MediaType type, bool qualified = false, bool lowerCase = false);

/// Reads any form that `toString` writes (case-insensitive, with or without "MediaType::"), and
/// also the decimal value; any other text is MediaType::None.
MediaType toMediaType(std::string_view text);

}  // namespace foundation::vorant::carrier::media
