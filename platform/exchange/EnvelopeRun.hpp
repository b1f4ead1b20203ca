#pragma once
// A run of envelopes handed over in one call (ExchangeApi::submitOwnedRun,
// MessageQueue::submitOwnedRun): the caller gives every envelope of the run up, and the callee
// takes them in order as single submits would, one after the other. An envelope that a single
// submit would refuse with an exception is passed, intact, with that exception to the run's
// refusal handler instead, and the run goes on with the next envelope.
//
// Thread safety: the refusal handler runs on the submitting thread, inside the run's call.

#include "platform/exchange/Envelope.hpp"

#include <exception>
#include <functional>
#include <span>
#include <stdexcept>

namespace foundation::msg_svc::exchange {

/// Told of an envelope of a run that was refused, with what a single submit would have thrown
/// (an exception of another type is told as std::runtime_error "unknown exception").
using RunRefusalHandler = std::function<void(const Envelope& envelope, const std::exception& refusal)>;

/// Hands the envelopes of the run one at a time to `submitOne(Envelope&&)`, each refusal to
/// `refused`.
template <class SubmitOne>
void submitEachOwned(std::span<Envelope> envelopes, const RunRefusalHandler& refused, SubmitOne&& submitOne) {
  for (Envelope& envelope : envelopes) {
    try {
      submitOne(std::move(envelope));
    } catch (const std::exception& e) {
      refused(envelope, e);
    } catch (...) {
      refused(envelope, std::runtime_error("unknown exception"));
    }
  }
}

}  // namespace foundation::msg_svc::exchange
