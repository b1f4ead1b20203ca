#pragma once
// What both benchmark processes set up before any session, in the order the library asks for:
// the exchange's name, the session protocol, the example protocol (its opaque Payload message is
// what the benchmark sends), a carrier thread pool and the process's exchange.
//
// ConsumerQueue: an exchange queue whose envelopes are delivered, in arrival order, on a thread
// of its own ("a consumer drains the queue"); each envelope goes to the queue's handler.
//
// Thread safety: StackRuntime is made and destroyed by the main thread. A ConsumerQueue's
// handler runs on its consumer thread only; `stop` is called once, not from the handler.

#include "platform/exchange/DefaultExchange.hpp"
#include "platform/exchange/DefaultMessageQueue.hpp"
#include "platform/exchange/Envelope.hpp"

#include <boost/smart_ptr/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace foundation::vorant::threadpool {
class IOServiceThreadpool;
}

namespace bench::stack {

namespace exchange = foundation::msg_svc::exchange;
using foundation::vorant::threadpool::IOServiceThreadpool;

/// Queue names of the server process.
inline const std::string sinkQueueName = "/bench/sink";  // counted and dropped
inline const std::string echoQueueName = "/bench/echo";  // answered to the envelope's source
/// Queue name of the client's replies.
inline const std::string replyQueueName = "/bench/replies";

class StackRuntime {
 public:
  /// `poolThreads` 0: the pool's default (the hardware's concurrency).
  StackRuntime(const std::string& exchangeName, std::size_t poolThreads);
  ~StackRuntime();
  StackRuntime(const StackRuntime&) = delete;
  StackRuntime& operator=(const StackRuntime&) = delete;

  const std::shared_ptr<IOServiceThreadpool>& pool() const { return pool_; }
  const boost::shared_ptr<exchange::DefaultExchange>& exchange() const { return exchange_; }

 private:
  std::shared_ptr<IOServiceThreadpool> pool_;
  boost::shared_ptr<exchange::DefaultExchange> exchange_;
};

class ConsumerQueue : public exchange::DefaultMessageQueue {
 public:
  using Handler = std::function<void(const exchange::Envelope&)>;

  /// Registers a queue under `name` and starts its consumer thread.
  static boost::shared_ptr<ConsumerQueue> start(const boost::shared_ptr<exchange::DefaultExchange>& exchange,
                                                const std::string& name, Handler handler);
  ~ConsumerQueue() override;

  /// Removes the queue from its exchange and joins the consumer.
  void stop();

  ConsumerQueue(const boost::shared_ptr<exchange::DefaultExchange>& exchange, std::string name, Handler handler);

 protected:
  void deliverEnvelope(const exchange::Envelope& envelope) override { handler_(envelope); }

 private:
  const std::string name_;
  const Handler handler_;
  std::thread consumer_;
};

}  // namespace bench::stack
