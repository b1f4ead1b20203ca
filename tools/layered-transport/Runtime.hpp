#pragma once
// What every subcommand needs before it touches a session, set up in the order the library asks
// for: diagnostic logging (from --verbose), the session protocol with this program's name and
// version, the example protocol, a carrier thread pool and the process's exchange. Destroying the
// runtime stops the pool.
//
// Also the tool's own exception for a failure at run time (exit status 1) and the parsing of
// endpoint texts with the tool's one-line error texts.
//
// Thread safety: made and destroyed by the main thread; its members may be read from any thread.

#include "examples/protocol/ExampleProtocol.hpp"
#include "foundation/message_services/transport/layers/session/FeatureRequest.hpp"
#include "platform/carrier/common/EndPoint.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace foundation::vorant::threadpool {
class IOServiceThreadpool;
}
namespace foundation::msg_svc::exchange {
class DefaultExchange;
}

namespace tool {

namespace session = foundation::msg_svc::transport::layers::session;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace exchange = foundation::msg_svc::exchange;
namespace common = foundation::vorant::common;
using foundation::vorant::threadpool::IOServiceThreadpool;

/// A failure at run time (nobody listens, the child cannot be started, a time limit passed):
/// printed as one line, exit status 1.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Exit statuses of the tool.
inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

class Runtime {
 public:
  static const std::string softwareName;     ///< "layered-transport"
  static const std::string softwareVersion;  ///< the project's version

  /// `verbosity` 0: no log; 1: errors, warnings and notable events; 2: also traces; 3: all.
  /// `supported` are the example protocol's features this process accepts.
  explicit Runtime(unsigned verbosity,
                   std::vector<session::FeatureRequest> supported = example::ExampleProtocol::defaultFeatures());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::shared_ptr<IOServiceThreadpool>& pool() const { return pool_; }
  const boost::shared_ptr<exchange::DefaultExchange>& exchange() const { return exchange_; }
  const std::string& exchangeName() const;

 private:
  std::shared_ptr<IOServiceThreadpool> pool_;
  boost::shared_ptr<exchange::DefaultExchange> exchange_;
};

/// An endpoint text as the tool accepts it: tcp://HOST:PORT, pipe://NAME or pipe:///PATH. A text
/// that does not parse, has no scheme, or asks for TLS throws UsageError naming the fault.
common::EndPoint parseEndpoint(const std::string& text);

}  // namespace tool
