#pragma once
// Base of every exchange message. A message is immutable once built and is shared as
// `boost::shared_ptr<Message const>` among the sender, the exchange, queues and carriers.
// It is a traceable object: it carries a trace log identity across processes.
//
// Virtual slots, in order: destructor, `toString`, `addDerivedLogs`, `deliver`,
// `protectedEquals`; actor messages add `dispatch` (ActorMessageAPI).
//
// Equality: two messages are equal when they are of the same class and `protectedEquals` says so.
//
// Thread safety: a built message is only read, so it may be used from any number of threads.

#include "platform/log/TraceableObject.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <iosfwd>

namespace foundation::msg_svc::exchange {

class Reply;
class Routing;

class Message : public foundation::log::TraceableObject {
 public:
  ~Message() override;

  /// Debug text: `indent` spaces, the message's class name and, when it has one, " logID=" and
  /// its log identifier. Derived messages append their own text. Returns `os`.
  virtual std::ostream& toString(std::ostream& os, int indent) const;

  /// Appends details of the derived message to a trace record; the base adds nothing.
  virtual void addDerivedLogs(std::ostream& os) const;

  /// Runs the message at a plain (non-actor) queue and returns its reply, or null for none.
  /// The base does nothing and returns null.
  virtual boost::shared_ptr<const Reply> deliver(const Routing& routing) const;

  /// Same class and `protectedEquals`.
  bool operator==(const Message& other) const;
  bool operator!=(const Message& other) const { return !(*this == other); }

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

  /// Field equality; called only with a message of the same dynamic class. The base has no
  /// fields and answers true.
  virtual bool protectedEquals(const Message& other) const;
};

/// The message's `toString` with indent 0.
std::ostream& operator<<(std::ostream& os, const Message& message);

}  // namespace foundation::msg_svc::exchange
