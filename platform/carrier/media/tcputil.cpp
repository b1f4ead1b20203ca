/*
 * Gets an unused loopback port from the kernel through a short-lived socket that never listens; a
 * failed socket, bind or getsockname call becomes a std::runtime_error.
 */
#include "platform/carrier/media/tcputil.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace foundation::vorant::carrier::media::tcputil {

common::EndPoint tempEndPoint(common::TransportType applicationProtocol, common::UseTLS useTLS) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("Cannot find a free TCP port: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // bind leaves sin_port at 0; only getsockname writes the assigned port into it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("Cannot find a free TCP port: ") + std::strerror(error));
  }
  ::close(fd);
  // sin_port is in network byte order: without ntohs, port 8080 would read as 36895 on a
  // little-endian machine.
  return common::EndPoint::tcp("127.0.0.1", ntohs(address.sin_port), applicationProtocol, useTLS);
}

}  // namespace foundation::vorant::carrier::media::tcputil
