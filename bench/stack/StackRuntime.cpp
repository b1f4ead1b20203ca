/*
 * Brings up the process-wide messaging state that a benchmark process needs, tears it down again,
 * and runs message queues on dedicated threads. A StackRuntime brackets all other use of the
 * exchange and pool, while a ConsumerQueue goes from start through delivery to its handler and
 * ends with stop.
 */
#include "bench/stack/StackRuntime.hpp"

#include "examples/protocol/ExampleProtocol.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <stdexcept>

namespace bench::stack {

StackRuntime::StackRuntime(const std::string& exchangeName, std::size_t poolThreads) {
  exchange::ExchangeApi::setName(exchangeName);
  foundation::msg_svc::transport::layers::session::SessionProtocol::init("bench_stack", "1.0");
  example::ExampleProtocol::registerProtocol();
  pool_ = IOServiceThreadpool::create(poolThreads);
  exchange_ = exchange::ExchangeApi::defaultInstance();
}

StackRuntime::~StackRuntime() {
  pool_->stop();
  example::ExampleProtocol::releaseProtocol();
}

ConsumerQueue::ConsumerQueue(const boost::shared_ptr<exchange::DefaultExchange>& exchange, std::string name,
                             Handler handler)
    : DefaultMessageQueue(exchange), name_(std::move(name)), handler_(std::move(handler)) {}

ConsumerQueue::~ConsumerQueue() {
  // Nothing is left to join after stop(), nor when start() throws on a taken name, because the
  // thread is launched only after registration succeeds.
  if (consumer_.joinable()) consumer_.join();
}

boost::shared_ptr<ConsumerQueue> ConsumerQueue::start(const boost::shared_ptr<exchange::DefaultExchange>& exchange,
                                                      const std::string& name, Handler handler) {
  auto queue = boost::shared_ptr<ConsumerQueue>(new ConsumerQueue(exchange, name, std::move(handler)));
  if (!exchange->addQueue(name, queue)) throw std::logic_error("queue name taken: " + name);
  // The thread gets a plain pointer, so it does not keep the queue alive; the holder of the
  // returned pointer must call stop() before letting go.
  ConsumerQueue* self = queue.get();
  queue->consumer_ = std::thread([self] { self->deliverMessages(); });
  return queue;
}

void ConsumerQueue::stop() {
  if (auto ex = exchange()) ex->removeQueue(name_);
  terminate();
  if (consumer_.joinable()) consumer_.join();
}

}  // namespace bench::stack
