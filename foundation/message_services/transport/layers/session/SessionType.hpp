#pragma once
// The side of a connection a session, its monitor or its serialization stream stands on: the
// client that opened the connection or the server that accepted it. Every diagnostic record that
// names a side prints it with the stream operator below.
//
// Thread safety: a plain value; safe everywhere.

#include <cstdint>
#include <ostream>

namespace foundation::msg_svc::transport::layers::session {

enum class SessionType : std::int32_t {
  Client = 0,
  Server = 1,
};

/// Writes "Client" or "Server"; nothing for any other value.
inline std::ostream& operator<<(std::ostream& os, SessionType type) {
  switch (type) {
    case SessionType::Client:
      return os << "Client";
    case SessionType::Server:
      return os << "Server";
  }
  return os;
}

}  // namespace foundation::msg_svc::transport::layers::session
