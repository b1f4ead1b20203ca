#pragma once
// The options with which a medium connects to an endpoint or a server listens on it: the
// endpoint itself, the time a connection attempt may take, and the listen backlog.
//
// Thread safety: a value type. Distinct objects: safe. Shared objects: const members safe.

#include "platform/carrier/common/EndPoint.hpp"

#include <chrono>
#include <utility>

namespace foundation::vorant::common {

class EndpointOptions {
 public:
  static constexpr std::chrono::milliseconds defaultConnectTimeout{std::chrono::seconds(30)};
  static constexpr int defaultBacklog = 512;

  explicit EndpointOptions(EndPoint endPoint) : endPoint_(std::move(endPoint)) {}

  const EndPoint& endPoint() const { return endPoint_; }

  /// How long `connectToServer` may try before it answers false (default 30 s).
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }
  EndpointOptions& setConnectTimeout(std::chrono::milliseconds timeout) {
    connectTimeout_ = timeout;
    return *this;
  }

  /// The listen backlog of a server (default 512).
  int backlog() const { return backlog_; }
  EndpointOptions& setBacklog(int backlog) {
    backlog_ = backlog;
    return *this;
  }

 private:
  EndPoint endPoint_;
  std::chrono::milliseconds connectTimeout_ = defaultConnectTimeout;
  int backlog_ = defaultBacklog;
};

}  // namespace foundation::vorant::common
