#include "platform/carrier/media/TcpSocket.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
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

// The cookie of the network namespace a socket lives in (one call); empty on kernels without it.
std::optional<std::uint64_t> socketNetworkCookie(int fd) {
#ifdef SO_NETNS_COOKIE
  std::uint64_t cookie = 0;
  socklen_t length = sizeof(cookie);
  if (::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 && length == sizeof(cookie)) {
    return cookie;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

// The network namespace of a pool's threads, as one of them tells it: the cookie of a socket it
// makes, or, on kernels without cookies, its namespace link.
struct PoolNetwork {
  std::optional<std::uint64_t> cookie;
  std::optional<NetworkNamespace> link;
};

PoolNetwork ownNetwork() {
  PoolNetwork network;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    network.cookie = socketNetworkCookie(fd);
    ::close(fd);
  }
  if (!network.cookie) network.link = threadNetworkNamespace();
  return network;
}

// The network namespace of `pool`'s threads. A pool's threads are made together by one thread and
// share its namespace; one of them tells it the first time a pool is asked about, and the answer
// is kept while the pool lives. Empty when the pool does not answer in time.
std::optional<PoolNetwork> poolNetwork(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  struct Known {
    std::weak_ptr<threadpool::IOServiceThreadpool> pool;
    PoolNetwork network;
  };
  static std::mutex mutex;
  static std::vector<Known> known;
  {
    std::lock_guard lock(mutex);
    std::erase_if(known, [](const Known& entry) { return entry.pool.expired(); });
    for (const auto& entry : known) {
      if (entry.pool.lock() == pool) return entry.network;
    }
  }
  auto answer = std::make_shared<std::promise<PoolNetwork>>();
  auto future = answer->get_future();
  pool->post([answer] { answer->set_value(ownNetwork()); });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  const PoolNetwork network = future.get();
  std::lock_guard lock(mutex);
  known.push_back(Known{pool, network});
  return network;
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
  if (!ec) {
    // The socket must live in the network namespace of the pool's threads: it is made here when
    // this thread is one of them, or when the socket's namespace cookie (without cookies: this
    // thread's namespace link) matches theirs.
    bool here = pool()->runningInThisThread();
    std::function<bool(int)> placed;
    if (!here) {
      const auto network = poolNetwork(pool());
      if (network && network->cookie) {
        here = true;
        placed = [cookie = *network->cookie](int fd) { return socketNetworkCookie(fd) == cookie; };
      } else if (network && network->link) {
        here = threadNetworkNamespace() == network->link;
      }
    }
    if (here) {
      const auto outcome =
          privateConnectNow({Protocol::endpoint(address, endPoint.port())}, options.connectTimeout(), placed);
      if (outcome != ConnectNowOutcome::elsewhere) return outcome == ConnectNowOutcome::connected;
    }
  }
  return connectToServer(options).get();  // the connect operation ends by its own deadline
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
