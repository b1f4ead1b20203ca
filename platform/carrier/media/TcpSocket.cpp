#include "platform/carrier/media/TcpSocket.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace foundation::vorant::carrier::media {

namespace asio = boost::asio;
using common::EndPoint;
using common::EndpointOptions;

namespace {

void checkTcpEndPoint(const EndPoint& endPoint) {
  if (endPoint.netProtocol() != common::NetProtocol::TCP) {
    throw std::invalid_argument("Not a TCP endpoint: " + endPoint.toNarrowString());
  }
  if (endPoint.useTLS() == common::UseTLS::Yes) {
    throw std::invalid_argument("TLS is not supported by the TCP medium: " + endPoint.toNarrowString());
  }
  if (endPoint.address().empty()) {
    throw std::invalid_argument("TCP endpoint without a host: " + endPoint.toNarrowString());
  }
}

// A thread's network namespace: the device and inode of its namespace link; empty when the link
// cannot be read.
using NetworkNamespace = std::pair<dev_t, ino_t>;

std::optional<NetworkNamespace> threadNetworkNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return std::nullopt;
  return NetworkNamespace(st.st_dev, st.st_ino);
}

// Whether a socket made on the calling thread lives in the network namespace of `pool`'s threads.
// A pool's threads are made together by one thread and share its namespace; one of them reports
// it the first time a pool is asked about, and the answer is kept while the pool lives. False
// when a namespace cannot be read or the pool does not answer in time.
bool sharesPoolNetwork(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  if (pool->runningInThisThread()) return true;
  const auto own = threadNetworkNamespace();
  if (!own) return false;
  struct Known {
    std::weak_ptr<threadpool::IOServiceThreadpool> pool;
    NetworkNamespace network;
  };
  static std::mutex mutex;
  static std::vector<Known> known;
  {
    std::lock_guard lock(mutex);
    std::erase_if(known, [](const Known& entry) { return entry.pool.expired(); });
    for (const auto& entry : known) {
      if (entry.pool.lock() == pool) return entry.network == *own;
    }
  }
  auto answer = std::make_shared<std::promise<std::optional<NetworkNamespace>>>();
  auto future = answer->get_future();
  pool->post([answer] { answer->set_value(threadNetworkNamespace()); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  const auto theirs = future.get();
  if (!theirs) return false;
  {
    std::lock_guard lock(mutex);
    known.push_back(Known{pool, *theirs});
  }
  return *theirs == *own;
}

}  // namespace

std::shared_ptr<TcpSocket> TcpSocket::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  return std::shared_ptr<TcpSocket>(new TcpSocket(pool));
}

std::shared_ptr<TcpSocket> TcpSocket::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                             Socket&& socket) {
  std::shared_ptr<TcpSocket> medium(new TcpSocket(pool, std::move(socket)));
  medium->privateOnConnected();
  return medium;
}

std::shared_ptr<TcpSocket> TcpSocket::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                             NativeHandle handle) {
  std::shared_ptr<TcpSocket> medium(new TcpSocket(pool, handle));
  medium->privateOnConnected();
  return medium;
}

void TcpSocket::privateOnConnected() {
  boost::system::error_code ignored;
  socket().set_option(asio::ip::tcp::no_delay(true), ignored);
}

std::future<bool> TcpSocket::connectToServer(const EndpointOptions& options) {
  const auto& endPoint = options.endPoint();
  checkTcpEndPoint(endPoint);
  std::vector<Protocol::endpoint> endpoints;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(endPoint.address(), ec);
  if (!ec) {
    endpoints.emplace_back(address, endPoint.port());
    return privateConnect(shared_from_this(), std::move(endpoints), options.connectTimeout());
  }
  return privateConnect(shared_from_this(), {}, options.connectTimeout(), endPoint.address(), endPoint.port());
}

bool TcpSocket::connectNow(const EndpointOptions& options) {
  const auto& endPoint = options.endPoint();
  checkTcpEndPoint(endPoint);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(endPoint.address(), ec);
  if (ec || !sharesPoolNetwork(pool())) {
    return connectToServer(options).get();  // the connect operation ends by its own deadline
  }
  return privateConnectNow({Protocol::endpoint(address, endPoint.port())}, options.connectTimeout());
}

std::function<void()> TcpSocket::openAcceptor(Protocol::acceptor& acceptor, const EndpointOptions& options,
                                              EndPoint& bound) {
  const auto& endPoint = options.endPoint();
  checkTcpEndPoint(endPoint);
  const std::string text = endPoint.toNarrowString();
  boost::system::error_code ec;
  Protocol::endpoint local;
  const auto address = asio::ip::make_address(endPoint.address(), ec);
  if (!ec) {
    local = Protocol::endpoint(address, endPoint.port());
  } else {
    asio::ip::tcp::resolver resolver(acceptor.get_executor());
    const auto results = resolver.resolve(endPoint.address(), std::to_string(endPoint.port()),
                                          asio::ip::tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      throw std::runtime_error("Cannot listen on " + text + ": host not found" + (ec ? " (" + ec.message() + ")" : ""));
    }
    local = results.begin()->endpoint();
  }
  const auto fail = [&](const char* step) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw std::runtime_error("Cannot listen on " + text + ": " + step + " failed: " + ec.message());
  };
  acceptor.open(local.protocol(), ec);
  if (ec) fail("open");
  setCloseOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) fail("setting address reuse");
  acceptor.bind(local, ec);
  if (ec) fail("bind");
  acceptor.listen(options.backlog(), ec);
  if (ec) fail("listen");
  const auto actual = acceptor.local_endpoint(ec);
  if (ec) fail("reading the bound address");
  bound = EndPoint(endPoint.endpointType(), endPoint.applicationProtocol(), common::NetProtocol::TCP, endPoint.useTLS(),
                   endPoint.address(), actual.port());
  return {};
}

}  // namespace foundation::vorant::carrier::media
