#pragma once
// Short names for the library's namespaces, as an application would set them up once.

namespace foundation::msg_svc::exchange {}
namespace foundation::msg_svc::transport::layers::message {}
namespace foundation::msg_svc::transport::layers::serialization {}
namespace foundation::msg_svc::transport::layers::session {}
namespace foundation::vorant::carrier::framing {}

namespace example {

namespace exchange = foundation::msg_svc::exchange;
namespace lt_message = foundation::msg_svc::transport::layers::message;
namespace serialization = foundation::msg_svc::transport::layers::serialization;
namespace session = foundation::msg_svc::transport::layers::session;
namespace framing = foundation::vorant::carrier::framing;

}  // namespace example
