/*
 * Keeps the process-wide exchange behind one mutex and implements the interface's posting helpers.
 * Naming, first use and reset work on the same holder, so a name set before first use is the one
 * the exchange is created under. The helpers build or unpack envelopes and pass each to the
 * virtual submit calls, where a derived class does the routing.
 */
#include "platform/exchange/ExchangeApi.hpp"

#include "platform/exchange/DefaultExchange.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace foundation::msg_svc::exchange {

namespace {

// The process's exchange and the name it is (to be) created under.
struct ProcessExchange {
  std::mutex mutex;
  std::string name;
  boost::shared_ptr<DefaultExchange> exchange;
};

ProcessExchange& processExchange() {
  // Never destroyed: queues and carriers may still reach for it while the process ends.
  static auto* const holder = new ProcessExchange;
  return *holder;
}

}  // namespace

ExchangeApi::~ExchangeApi() = default;

void ExchangeApi::setName(std::string name) {
  if (name.empty()) throw std::invalid_argument("Exchange name must not be empty");
  auto& process = processExchange();
  std::lock_guard lock(process.mutex);
  if (process.exchange && process.exchange->getName() != name) {
    throw std::logic_error("Exchange already created with another name");
  }
  process.name = std::move(name);
}

std::string ExchangeApi::defaultName() {
  // The last byte is kept from gethostname and stays zero, so a name cut to fit is still
  // terminated.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return "localhost:" + std::to_string(::getpid());
  }
  return std::string(host) + ":" + std::to_string(::getpid());
}

boost::shared_ptr<ExchangeApi> ExchangeApi::instance() { return defaultInstance(); }

boost::shared_ptr<DefaultExchange> ExchangeApi::defaultInstance() {
  auto& process = processExchange();
  std::lock_guard lock(process.mutex);
  if (!process.exchange) {
    if (process.name.empty()) process.name = defaultName();
    // Created under the lock, so concurrent first callers get the same object; if creation throws,
    // the pointer stays null and the next call tries again.
    process.exchange = DefaultExchange::create(process.name);
  }
  return process.exchange;
}

boost::shared_ptr<DefaultExchange> ExchangeApi::resetInstance(std::string name) {
  auto& process = processExchange();
  // Declared before the lock, so destroyed after it: if this is the last reference, the old
  // exchange is torn down with the mutex free, and its teardown can call defaultInstance without
  // deadlock.
  boost::shared_ptr<DefaultExchange> previous;
  std::lock_guard lock(process.mutex);
  if (!name.empty()) process.name = std::move(name);
  if (process.name.empty()) process.name = defaultName();
  previous = std::move(process.exchange);
  process.exchange = DefaultExchange::create(process.name);
  return process.exchange;
}

void ExchangeApi::send(const boost::shared_ptr<const Message>& message, const Address& address,
                       std::uint32_t streamID) {
  submit(Envelope(message, Routing(address, Address(getName(), std::string(replyQueueName))), streamID));
}

void ExchangeApi::submitOwnedRun(std::span<Envelope> envelopes, const RunRefusalHandler& refused) {
  submitEachOwned(envelopes, refused, [this](Envelope&& envelope) { submitOwned(std::move(envelope)); });
}

}  // namespace foundation::msg_svc::exchange
