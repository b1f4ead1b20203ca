/*
 * Pins the text form of endpoints and the defaults of the endpoint types. Good texts go through
 * one parameterized test that parses them, compares the parts and reads the written form back; bad
 * texts go through another that checks the wording of the exception. A default endpoint is handed
 * to every parse and supplies what the text leaves out. The remaining tests cover wide text,
 * protocol names, factories and the limits in the options.
 */
#include "platform/carrier/common/EndPoint.hpp"

#include "platform/carrier/common/EndpointOptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using foundation::vorant::common::EndPoint;
using foundation::vorant::common::EndpointOptions;
using foundation::vorant::common::NetProtocol;
using foundation::vorant::common::TransportType;
using foundation::vorant::common::UseTLS;

// The fallback for most parses here. Its endpoint type 1 and Layered show up in the results
// because the text has no place for them, and its protocol turns a text without a scheme into a
// pipe name.
const EndPoint pipeDefault(1, TransportType::Layered, NetProtocol::NamedPipe, UseTLS::No, "");

// One good text with the parts it must yield. The canonical form is a field of its own because it
// can differ from the input, as with an upper-case scheme.
struct Parsed {
  const char* text;
  NetProtocol protocol;
  UseTLS tls;
  const char* address;
  std::uint16_t port;
  const char* canonical;  // the text toString writes back
};

// Lets gtest name a failing case by its text instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Parsed& c) { return os << '"' << c.text << '"'; }

class EndPointTextForms : public ::testing::TestWithParam<Parsed> {};

TEST_P(EndPointTextForms, ParseAndRoundTrip) {
  const auto& c = GetParam();
  const auto endPoint = EndPoint::toEndPoint(std::string_view(c.text), pipeDefault);
  EXPECT_EQ(endPoint.netProtocol(), c.protocol);
  EXPECT_EQ(endPoint.useTLS(), c.tls);
  EXPECT_EQ(endPoint.address(), c.address);
  EXPECT_EQ(endPoint.port(), c.port);
  // These two values can only come from the default endpoint, as no scheme in the table expresses
  // them.
  EXPECT_EQ(endPoint.endpointType(), 1u);
  EXPECT_EQ(endPoint.applicationProtocol(), TransportType::Layered);
  EXPECT_EQ(endPoint.toNarrowString(), c.canonical);
  // The written text reads back to the same endpoint, in both the narrow and the wide form.
  EXPECT_EQ(EndPoint::toEndPoint(EndPoint::toString(endPoint), pipeDefault), endPoint);
  EXPECT_EQ(EndPoint::toEndPoint(std::string_view(endPoint.toNarrowString()), pipeDefault), endPoint);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EndPointTextForms,
    ::testing::Values(
        Parsed{"tcp://127.0.0.1:5000", NetProtocol::TCP, UseTLS::No, "127.0.0.1", 5000, "tcp://127.0.0.1:5000"},
        Parsed{"tcp://localhost:65535", NetProtocol::TCP, UseTLS::No, "localhost", 65535, "tcp://localhost:65535"},
        Parsed{"TCP://my-host.example_1:0", NetProtocol::TCP, UseTLS::No, "my-host.example_1", 0,
               "tcp://my-host.example_1:0"},
        Parsed{"tcp://[::1]:80", NetProtocol::TCP, UseTLS::No, "::1", 80, "tcp://[::1]:80"},
        Parsed{"tcp://[fe80::1%eth0]:80", NetProtocol::TCP, UseTLS::No, "fe80::1%eth0", 80, "tcp://[fe80::1%eth0]:80"},
        Parsed{"tls+tcp://host:443", NetProtocol::TCP, UseTLS::Yes, "host", 443, "tls+tcp://host:443"},
        Parsed{"pipe://server", NetProtocol::NamedPipe, UseTLS::No, "server", 0, "pipe://server"},
        Parsed{"pipe:///run/user/1/x.sock", NetProtocol::NamedPipe, UseTLS::No, "/run/user/1/x.sock", 0,
               "pipe:///run/user/1/x.sock"},
        Parsed{"tls+pipe://secure", NetProtocol::NamedPipe, UseTLS::Yes, "secure", 0, "tls+pipe://secure"},
        Parsed{"pipe://na:me with space", NetProtocol::NamedPipe, UseTLS::No, "na:me with space", 0,
               "pipe://na:me with space"},
        Parsed{"plain-name", NetProtocol::NamedPipe, UseTLS::No, "plain-name", 0, "pipe://plain-name"}));

// One bad text and a fragment of the message it must cause; a fragment leaves the rest of the
// wording free to change.
struct Refused {
  const char* text;
  const char* reason;  // a part of the exception text
};

std::ostream& operator<<(std::ostream& os, const Refused& c) { return os << '"' << c.text << '"'; }

class BadEndPointTexts : public ::testing::TestWithParam<Refused> {};

TEST_P(BadEndPointTexts, AreRefusedNamingTheFault) {
  const auto& c = GetParam();
  // Only invalid_argument is caught, so an exception of another type escapes and fails the test.
  try {
    EndPoint::toEndPoint(std::string_view(c.text), pipeDefault);
    FAIL() << "accepted: " << c.text;
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // message begins with that prefix.
    EXPECT_EQ(what.rfind("Invalid endpoint \"", 0), 0u) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadEndPointTexts,
    ::testing::Values(Refused{"", "empty text"}, Refused{"udp://host:1", "unknown scheme \"udp\""},
                      Refused{"tcp://host", "missing ':PORT'"}, Refused{"tcp://:80", "missing host"},
                      Refused{"tcp://host:", "missing port"}, Refused{"tcp://host:65536", "not a number from 0 to 65535"},
                      Refused{"tcp://host:-1", "not a number"}, Refused{"tcp://host:80/path", "not a number"},
                      Refused{"tcp://host:0080x", "not a number"}, Refused{"tcp://ho st:80", "invalid character"},
                      Refused{"tcp://::1:80", "must be written in brackets"}, Refused{"tcp://[::1:80", "closing ']'"},
                      Refused{"tcp://[::1]", "missing ':PORT'"}, Refused{"tcp://[host]:80", "not an IPv6 address"},
                      Refused{"tcp://[::1%]:80", "zone is empty"}, Refused{"pipe://", "missing pipe name"},
                      Refused{"pipe://a/b", "must not contain '/'"}, Refused{"pipe://..", "must not be"},
                      Refused{"pipe:///", "names no file"}, Refused{"tls+udp://x:1", "unknown scheme"}));

TEST(EndPoint, TextWithoutSchemeNeedsADefaultProtocol) {
  // A default-made endpoint has protocol None, so nothing says whether "name" is a host or a pipe.
  EXPECT_THROW(EndPoint::toEndPoint(std::string_view("name"), EndPoint()), std::invalid_argument);
  // Each value differs from those in pipeDefault, so the checks below prove that type, transport,
  // protocol and TLS are all taken from the default passed in. With TCP as the default, "host:12"
  // is split into host and port rather than kept as a pipe name.
  const EndPoint tcpDefault(7, TransportType::AsyncBoost, NetProtocol::TCP, UseTLS::Yes, "");
  const auto endPoint = EndPoint::toEndPoint(std::wstring_view(L"host:12"), tcpDefault);
  EXPECT_EQ(endPoint.netProtocol(), NetProtocol::TCP);
  EXPECT_EQ(endPoint.useTLS(), UseTLS::Yes);
  EXPECT_EQ(endPoint.endpointType(), 7u);
  EXPECT_EQ(endPoint.applicationProtocol(), TransportType::AsyncBoost);
  EXPECT_EQ(endPoint.port(), 12);
}

TEST(EndPoint, TextWithNulIsRefused) {
  EXPECT_THROW(EndPoint::toEndPoint(std::string_view("pipe://a\0b", 10), pipeDefault), std::invalid_argument);
}

TEST(EndPoint, NonAsciiPipeNameRoundTripsThroughWideText) {
  // The address is stored as UTF-8 whatever the input width. The name mixes characters of two,
  // three and four UTF-8 bytes, so each length is converted in both directions.
  const auto endPoint = EndPoint::toEndPoint(std::wstring_view(L"pipe://d\u00e9p\u00f4t-\u6771\u4eac-\U0001F600"), pipeDefault);
  EXPECT_EQ(endPoint.address(), "d\xc3\xa9p\xc3\xb4t-\xe6\x9d\xb1\xe4\xba\xac-\xf0\x9f\x98\x80");
  EXPECT_EQ(EndPoint::toString(endPoint), L"pipe://d\u00e9p\u00f4t-\u6771\u4eac-\U0001F600");
}

TEST(EndPoint, ProtocolTexts) {
  EXPECT_EQ(EndPoint::toString(NetProtocol::NamedPipe, UseTLS::No), L"pipe");
  EXPECT_EQ(EndPoint::toString(NetProtocol::TCP, UseTLS::No), L"tcp");
  EXPECT_EQ(EndPoint::toString(NetProtocol::NamedPipe, UseTLS::Yes), L"tls+pipe");
  EXPECT_EQ(EndPoint::toString(NetProtocol::TCP, UseTLS::Yes), L"tls+tcp");
  EXPECT_EQ(EndPoint::toString(NetProtocol::None, UseTLS::No), L"none");
  // A protocol value without a name is written as its number instead of throwing, and the TLS
  // prefix is added independently of it.
  EXPECT_EQ(EndPoint::toString(static_cast<NetProtocol>(9), UseTLS::Yes), L"tls+protocol(9)");
}

TEST(EndPoint, FactoriesAndDefaults) {
  const EndPoint empty;
  EXPECT_EQ(empty.endpointType(), EndPoint::defaultEndpointType);
  EXPECT_EQ(empty.applicationProtocol(), TransportType::Layered);
  EXPECT_EQ(empty.netProtocol(), NetProtocol::None);
  // The factories fill in type 1, Layered and no TLS, and a pipe gets port 0. Equality takes the
  // port into account, as the last check shows.
  EXPECT_EQ(EndPoint::tcp("h", 1), EndPoint(1, TransportType::Layered, NetProtocol::TCP, UseTLS::No, "h", 1));
  EXPECT_EQ(EndPoint::pipe("p", TransportType::Vorant),
            EndPoint(1, TransportType::Vorant, NetProtocol::NamedPipe, UseTLS::No, "p", 0));
  EXPECT_NE(EndPoint::tcp("h", 1), EndPoint::tcp("h", 2));
}

TEST(EndpointOptions, CarriesTheEndPointAndLimits) {
  EndpointOptions options(EndPoint::tcp("h", 1));
  EXPECT_EQ(options.endPoint(), EndPoint::tcp("h", 1));
  EXPECT_EQ(options.connectTimeout(), EndpointOptions::defaultConnectTimeout);
  EXPECT_EQ(options.backlog(), EndpointOptions::defaultBacklog);
  // The setters can be chained because each hands back the same object; the checks below read both
  // values from the original.
  options.setConnectTimeout(std::chrono::milliseconds(5)).setBacklog(3);
  EXPECT_EQ(options.connectTimeout(), std::chrono::milliseconds(5));
  EXPECT_EQ(options.backlog(), 3);
}

}  // namespace
