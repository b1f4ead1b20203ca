#pragma once
// TCP helpers of the carrier.
//
// Thread safety: free functions; safe from any thread.

#include "platform/carrier/common/EndPoint.hpp"

namespace foundation::vorant::carrier::media::tcputil {

/// A TCP endpoint on 127.0.0.1 with a port that was free when asked (the port is found by binding
/// port 0 and closing again, so another program may take it before it is used); endpoint type 1.
common::EndPoint tempEndPoint(common::TransportType applicationProtocol = common::TransportType::Layered,
                              common::UseTLS useTLS = common::UseTLS::No);

}  // namespace foundation::vorant::carrier::media::tcputil
