/*
 * Turns endpoint texts into EndPoint values and back. The narrow toEndPoint settles the protocol
 * and TLS flag first, from the scheme or else from the defaults, and that choice decides whether
 * parseHostPort or checkPipeName reads the remainder. A text they reject ends in refuse, which
 * throws, so a half-filled result never reaches the caller. The wide overloads only convert and
 * delegate. Parsing strips the brackets of an IPv6 host, and toNarrowString puts them back.
 */
#include "platform/carrier/common/EndPoint.hpp"

#include "platform/carrier/common/i18n.hpp"

#include <charconv>
#include <stdexcept>

namespace foundation::vorant::common {

namespace {

// Since this never returns, code after a failed check may rely on the checked condition, for
// example that a remainder is not empty.
[[noreturn]] void refuse(std::string_view text, std::string_view reason) {
  std::string message = "Invalid endpoint \"";
  message.append(text).append("\": ").append(reason);
  throw std::invalid_argument(message);
}

// Works on ASCII alone, so the locale has no influence and negative char values pass through
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAlnumAscii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isHostChar(char c) { return isAlnumAscii(c) || c == '.' || c == '-' || c == '_'; }

bool isIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

struct Scheme {
  std::string_view name;
  NetProtocol protocol;
  UseTLS tls;
};

// Names are lower case because toEndPoint lowers the scheme before comparing. They must match what
// toString(NetProtocol, UseTLS) writes, or a printed endpoint could not be read back.
constexpr Scheme schemes[] = {
    {"tcp", NetProtocol::TCP, UseTLS::No},
    {"pipe", NetProtocol::NamedPipe, UseTLS::No},
    {"tls+tcp", NetProtocol::TCP, UseTLS::Yes},
    {"tls+pipe", NetProtocol::NamedPipe, UseTLS::Yes},
};

std::uint16_t parsePort(std::string_view text, std::string_view port) {
  if (port.empty()) refuse(text, "missing port after ':'");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check. "65536" fails on
  // its value, and "000080" on its length although its value is 80. Port 0 passes.
  if (ec != std::errc() || end != port.data() + port.size() || port.size() > 5 || value > 65535) {
    refuse(text, "port \"" + std::string(port) + "\" is not a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// "HOST:PORT" or "[IPV6]:PORT".
void parseHostPort(std::string_view text, std::string_view rest, std::string& host, std::uint16_t& port) {
  std::string_view hostPart;
  std::string_view after;
  if (!rest.empty() && rest.front() == '[') {
    // "[fe80::1%eth0]:80" gives the host part "fe80::1%eth0" and leaves ":80" in after.
    const auto close = rest.find(']');
    if (close == std::string_view::npos) refuse(text, "IPv6 host lacks its closing ']'");
    hostPart = rest.substr(1, close - 1);
    after = rest.substr(close + 1);
    if (hostPart.empty()) refuse(text, "missing host");
    // Without a '%', find gives npos and substr takes the whole host part, so equal sizes below
    // mean that there is no zone.
    std::string_view address = hostPart.substr(0, hostPart.find('%'));
    // toNarrowString decides by a colon whether to write brackets, so a bracketed host without one
    // would not print back in the same form.
    if (address.find(':') == std::string_view::npos) refuse(text, "bracketed host is not an IPv6 address");
    for (const char c : address) {
      if (!isIPv6Char(c)) refuse(text, "IPv6 host contains an invalid character");
    }
    if (address.size() < hostPart.size()) {
      const auto zone = hostPart.substr(address.size() + 1);
      if (zone.empty()) refuse(text, "IPv6 zone is empty");
      for (const char c : zone) {
        if (!isHostChar(c)) refuse(text, "IPv6 zone contains an invalid character");
      }
    }
    if (after.empty() || after.front() != ':') refuse(text, "missing ':PORT' after the host");
  } else {
    // Splitting at the last colon turns "::1:80" into the host "::1", whose colon then earns the
    // hint about brackets. The first colon would leave an empty host and a misleading message.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) refuse(text, "missing ':PORT' after the host");
    hostPart = rest.substr(0, colon);
    after = rest.substr(colon);
    if (hostPart.empty()) refuse(text, "missing host");
    for (const char c : hostPart) {
      if (!isHostChar(c)) {
        refuse(text,
               c == ':' ? "an IPv6 host must be written in brackets ([::1])" : "host contains an invalid character");
      }
    }
  }
  // In both branches after begins with ':', so substr(1) is in range; "host:" yields an empty
  // port, which parsePort refuses.
  host.assign(hostPart);
  port = parsePort(text, after.substr(1));
}

// An absolute path needs only something after its first '/'. A plain name must be a single
// directory entry, hence no '/' and neither "." nor "..".
void checkPipeName(std::string_view text, std::string_view name) {
  if (name.empty()) refuse(text, "missing pipe name");
  if (name.front() == '/') {
    if (name.size() == 1) refuse(text, "pipe path names no file");
    return;
  }
  if (name.find('/') != std::string_view::npos) {
    refuse(text, "a plain pipe name must not contain '/' (an absolute path starts with '/')");
  }
  if (name == "." || name == "..") refuse(text, "pipe name must not be \".\" or \"..\"");
}

}  // namespace

// Stores the parts as given. The parser's checks do not run here, nor in tcp and pipe, which build
// on this constructor.
EndPoint::EndPoint(std::uint32_t endpointType, TransportType applicationProtocol, NetProtocol netProtocol,
                   UseTLS useTLS, std::string address, std::uint16_t port)
    : endpointType_(endpointType),
      applicationProtocol_(applicationProtocol),
      netProtocol_(netProtocol),
      useTLS_(useTLS),
      address_(std::move(address)),
      port_(port) {}

EndPoint EndPoint::tcp(std::string host, std::uint16_t port, TransportType applicationProtocol, UseTLS useTLS) {
  return EndPoint(defaultEndpointType, applicationProtocol, NetProtocol::TCP, useTLS, std::move(host), port);
}

// The fixed port 0 matches what toEndPoint leaves for a pipe, so both ways of building the same
// pipe endpoint compare equal.
EndPoint EndPoint::pipe(std::string name, TransportType applicationProtocol, UseTLS useTLS) {
  return EndPoint(defaultEndpointType, applicationProtocol, NetProtocol::NamedPipe, useTLS, std::move(name), 0);
}

EndPoint EndPoint::toEndPoint(std::wstring_view text, const EndPoint& defaults) {
  return toEndPoint(std::string_view(i18n::toNarrow(text)), defaults);
}

EndPoint EndPoint::toEndPoint(std::string_view text, const EndPoint& defaults) {
  if (text.empty()) refuse(text, "empty text");
  // checkPipeName does not look for a NUL, so it has to be caught here; a C interface would take
  // the name as ending there.
  if (text.find('\0') != std::string_view::npos) refuse(text, "contains a NUL character");

  NetProtocol protocol = defaults.netProtocol();
  UseTLS tls = defaults.useTLS();
  std::string_view rest = text;
  const auto separator = text.find("://");
  if (separator != std::string_view::npos) {
    std::string scheme;
    for (const char c : text.substr(0, separator)) scheme.push_back(lowerAscii(c));
    const Scheme* found = nullptr;
    for (const auto& s : schemes) {
      if (s.name == scheme) found = &s;
    }
    if (found == nullptr) refuse(text, "unknown scheme \"" + scheme + "\" (expected tcp, pipe, tls+tcp or tls+pipe)");
    protocol = found->protocol;
    tls = found->tls;
    rest = text.substr(separator + 3);
  }

  // The address and port of the defaults are deliberately not carried over; the text must supply
  // its own.
  EndPoint result(defaults.endpointType(), defaults.applicationProtocol(), protocol, tls, {}, 0);
  switch (protocol) {
    case NetProtocol::TCP:
      parseHostPort(text, rest, result.address_, result.port_);
      break;
    case NetProtocol::NamedPipe:
      checkPipeName(text, rest);
      result.address_.assign(rest);
      break;
    // Reached when the text has no scheme and the defaults name no protocol, as a
    // default-constructed EndPoint does.
    default:
      refuse(text, "no scheme given (expected tcp://, pipe://, tls+tcp:// or tls+pipe://)");
  }
  return result;
}

std::wstring EndPoint::toString(NetProtocol protocol, UseTLS useTLS) {
  std::wstring text = useTLS == UseTLS::Yes ? L"tls+" : L"";
  switch (protocol) {
    case NetProtocol::None: text += L"none"; break;
    case NetProtocol::NamedPipe: text += L"pipe"; break;
    case NetProtocol::TCP: text += L"tcp"; break;
    default: text += L"protocol(" + std::to_wstring(static_cast<unsigned>(protocol)) + L")"; break;
  }
  return text;
}

std::wstring EndPoint::toString(const EndPoint& endPoint) { return i18n::toWide(endPoint.toNarrowString()); }

std::string EndPoint::toNarrowString() const {
  std::string text = i18n::toNarrow(toString(netProtocol_, useTLS_));
  text += "://";
  if (netProtocol_ == NetProtocol::TCP) {
    // Without brackets, "::1" with port 80 would print as "::1:80", which parseHostPort refuses.
    const bool bracket = address_.find(':') != std::string::npos;
    if (bracket) text += '[';
    text += address_;
    if (bracket) text += ']';
    text += ':';
    text += std::to_string(port_);
  } else {
    text += address_;
  }
  return text;
}

}  // namespace foundation::vorant::common
