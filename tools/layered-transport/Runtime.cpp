/*
 * Sets up what the tool's sessions need and turns endpoint text into an EndPoint. The constructor
 * sets the log mask, registers the protocols, then creates the thread pool and fetches the default
 * exchange; the destructor stops the pool and releases the example protocol. A Runtime must
 * therefore exist before the first session and outlive the last.
 */
#include "tools/layered-transport/Runtime.hpp"

#include "tools/layered-transport/CommandLine.hpp"

#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"
#include "platform/exchange/DefaultExchange.hpp"
#include "platform/log/LogConfig.hpp"
#include "platform/log/LogLevel.hpp"

namespace tool {

namespace level = foundation::log::level;

const std::string Runtime::softwareName = "layered-transport";
const std::string Runtime::softwareVersion = LT_TOOL_VERSION;

Runtime::Runtime(unsigned verbosity, std::vector<session::FeatureRequest> supported) {
  using foundation::log::LogConfig;
  // Verbosity 0 matches none of these tests and leaves the library's default mask untouched.
  if (verbosity == 1) LogConfig::setDefaultMask(level::error | level::warning | level::info);
  if (verbosity == 2) LogConfig::setDefaultMask(level::error | level::warning | level::info | level::trace);
  if (verbosity >= 3) LogConfig::setDefaultMask(level::all);
  // Before any session: the library's own protocol, then the application's.
  session::SessionProtocol::init(softwareName, softwareVersion);
  example::ExampleProtocol::registerProtocol(std::move(supported));
  pool_ = IOServiceThreadpool::create();
  exchange_ = exchange::ExchangeApi::defaultInstance();
}

Runtime::~Runtime() {
  // The pool stops first, so the protocol is released after the pool has been told to end its
  // work.
  pool_->stop();
  example::ExampleProtocol::releaseProtocol();
}

const std::string& Runtime::exchangeName() const { return exchange_->getName(); }

common::EndPoint parseEndpoint(const std::string& text) {
  // Demands a scheme up front, so a bare "host:80" gets a message that shows the accepted forms.
  if (text.find("://") == std::string::npos) {
    throw UsageError("'" + text + "' is not an endpoint: write tcp://HOST:PORT, pipe://NAME or pipe:///PATH");
  }
  common::EndPoint endpoint;
  // Only std::invalid_argument is turned into a UsageError, keeping its reason in the text; other
  // exceptions pass through unchanged.
  try {
    endpoint = common::EndPoint::toEndPoint(text, common::EndPoint::pipe(""));
  } catch (const std::invalid_argument& e) {
    throw UsageError("'" + text + "' is not an endpoint: " + e.what());
  }
  if (endpoint.useTLS() == common::UseTLS::Yes) {
    throw UsageError("'" + text + "': TLS endpoints are not supported; use tcp:// or pipe://");
  }
  return endpoint;
}

}  // namespace tool
