#pragma once
// An endpoint: where a server listens and a client connects. It names the network protocol
// (named pipe or TCP), whether TLS is requested, the address (a pipe name or a host) and, for TCP,
// the port, together with two values that the carrier passes through for its users: the endpoint
// type and the application protocol (the transport type spoken on the endpoint).
//
// Text forms (the scheme is case-insensitive):
//   tcp://HOST:PORT          HOST a name, an IPv4 address or a bracketed IPv6 address ([::1])
//   pipe://NAME              a plain name: a socket in the user's private pipe directory
//   pipe:///absolute/path    a name starting with '/': the socket file at that path
//   tls+tcp://…, tls+pipe://…  the same with the TLS flag set
// A text without "://" takes the network protocol and TLS flag of the default endpoint given to
// `toEndPoint`. Bad texts are refused with std::invalid_argument naming what is wrong.
//
// Thread safety: a value type. Distinct objects: safe. Shared objects: const members safe.

#include "platform/carrier/common/TransportType.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace foundation::vorant::common {

enum class NetProtocol : std::uint8_t {
  None = 0,
  NamedPipe = 1,
  TCP = 2,
};

enum class UseTLS : std::uint8_t {
  No = 0,
  Yes = 1,
};

class EndPoint {
 public:
  static constexpr std::uint32_t defaultEndpointType = 1;

  /// Endpoint type 1, application protocol 3, no network protocol, no TLS, empty address.
  EndPoint() = default;
  EndPoint(std::uint32_t endpointType, TransportType applicationProtocol, NetProtocol netProtocol,
           UseTLS useTLS, std::string address, std::uint16_t port = 0);

  /// A TCP endpoint HOST:PORT (endpoint type 1).
  static EndPoint tcp(std::string host, std::uint16_t port,
                      TransportType applicationProtocol = TransportType::Layered,
                      UseTLS useTLS = UseTLS::No);
  /// A named-pipe endpoint: a plain name or an absolute path (endpoint type 1).
  static EndPoint pipe(std::string name, TransportType applicationProtocol = TransportType::Layered,
                       UseTLS useTLS = UseTLS::No);

  std::uint32_t endpointType() const { return endpointType_; }
  TransportType applicationProtocol() const { return applicationProtocol_; }
  NetProtocol netProtocol() const { return netProtocol_; }
  UseTLS useTLS() const { return useTLS_; }
  /// The host (TCP, without IPv6 brackets) or the pipe name (named pipe), UTF-8.
  const std::string& address() const { return address_; }
  /// The TCP port; 0 for a named pipe (and for a TCP server: any free port).
  std::uint16_t port() const { return port_; }

  /// Parses an endpoint text (see above). The endpoint type and the application protocol come
  /// from `defaults`, and so do the network protocol and TLS flag of a text without a scheme.
  /// Throws std::invalid_argument naming the fault.
  static EndPoint toEndPoint(std::wstring_view text, const EndPoint& defaults);
  static EndPoint toEndPoint(std::string_view utf8Text, const EndPoint& defaults);

  /// The text form of `endPoint`; `toEndPoint` reads it back to an equal endpoint.
  static std::wstring toString(const EndPoint& endPoint);
  /// The text of a network protocol and TLS flag: "pipe", "tcp", "tls+pipe", "tls+tcp",
  /// "none", or "protocol(<n>)" for a value without a name.
  static std::wstring toString(NetProtocol protocol, UseTLS useTLS);

  /// The text form as UTF-8.
  std::string toNarrowString() const;

  friend bool operator==(const EndPoint&, const EndPoint&) = default;

 private:
  std::uint32_t endpointType_ = defaultEndpointType;
  TransportType applicationProtocol_ = TransportType::Layered;
  NetProtocol netProtocol_ = NetProtocol::None;
  UseTLS useTLS_ = UseTLS::No;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace foundation::vorant::common
