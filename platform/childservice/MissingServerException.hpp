#pragma once
// Thrown when a session cannot reach or start its server: connecting to an endpoint failed, or a
// launched server process could not be started or did not complete its handshake. The text says
// what was attempted and, after "\nbecause: ", why it failed.
//
// Thread safety: an immutable value.

#include <stdexcept>
#include <string>

namespace foundation::msg_svc::transport::async {

class MissingServerException : public std::runtime_error {
 public:
  explicit MissingServerException(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace foundation::msg_svc::transport::async
