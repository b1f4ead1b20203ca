// The monitor's local requests to itself.

#include "foundation/message_services/transport/layers/session/CancelMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartPingMessage.hpp"
#include "foundation/message_services/transport/layers/session/StartTerminationMessage.hpp"

#include <utility>

namespace foundation::msg_svc::transport::layers::session {

// The promise pointer comes by value and is moved into place, so the request shares ownership of
// the promise with any other holder; a null pointer is stored as it is.
StartPingMessage::StartPingMessage(const std::string& message, std::shared_ptr<std::promise<std::string>> promise)
    : message_(message), promise_(std::move(promise)) {}

// Gives up only this request's share of the promise. If that was the last share and no result was
// set, a waiting future wakes with a broken_promise error instead of blocking forever.
StartPingMessage::~StartPingMessage() = default;

StartTerminationMessage::StartTerminationMessage() = default;

StartTerminationMessage::~StartTerminationMessage() = default;

CancelMessage::CancelMessage() = default;

CancelMessage::~CancelMessage() = default;

}  // namespace foundation::msg_svc::transport::layers::session
