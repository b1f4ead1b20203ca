/*
 * Implements the named pipe medium with Unix-domain stream sockets. Server and client both turn an
 * endpoint into a file path through the same function, so a name leads both to the same socket
 * file; plain names live in a per-user directory that must be private. The server side also clears
 * stale socket files, sets the permissions before it listens, and returns a function that removes
 * its file. Anonymous pairs use no path at all.
 */
#include "platform/carrier/media/NamedPipe.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace foundation::vorant::carrier::media {

namespace asio = boost::asio;
using common::EndPoint;
using common::EndpointOptions;

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// One byte stays free for the terminating NUL: on Linux sun_path has 108 bytes, which leaves 107.
constexpr std::size_t maxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

void checkPipeEndPoint(const EndPoint& endPoint) {
  if (endPoint.netProtocol() != common::NetProtocol::NamedPipe) {
    throw std::invalid_argument("Not a named pipe endpoint: " + endPoint.toNarrowString());
  }
  if (endPoint.useTLS() == common::UseTLS::Yes) {
    throw std::invalid_argument("TLS is not supported by the named pipe medium: " + endPoint.toNarrowString());
  }
}

// Makes (when asked) and checks a directory that only this user may enter: a real directory (no
// symbolic link), owned by the effective user, with no access for group or others.
void ensurePrivate(const std::string& path, bool create) {
  // An existing directory is no failure here, since the checks below decide whether it may be
  // used.
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create the private pipe directory " + path + ": " + errnoText(errno));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("Cannot inspect the private pipe directory " + path + ": " + errnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("Private pipe directory " + path + " is not a directory");
  if (st.st_uid != ::geteuid()) throw std::runtime_error("Private pipe directory " + path + " belongs to another user");
  // Any permission bit for group or others refuses the directory: 0750 & 077 leaves 050, while
  // 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    throw std::runtime_error("Private pipe directory " + path + " is open to group or others (mode " +
                             [&] {
                               std::ostringstream os;
                               os << std::oct << (st.st_mode & 07777);
                               return os.str();
                             }() +
                             ")");
  }
}

std::string defaultPipeDirectory() { return "/tmp/layered-transport-" + std::to_string(::geteuid()); }

// Whether a server accepts on the socket file at `path`: true live, false stale (refused).
// Throws for any other answer, which leaves the file's state unknown.
bool isListening(const std::string& path) {
  // Non-blocking, so that a server with a full backlog cannot hold up the probe. A live server
  // sees the probe as a connection that closes at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("Cannot probe named pipe " + path + ": " + errnoText(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the NUL as well, and relies on socketPath having limited the length to maxSocketPath.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return true;  // EAGAIN: a full backlog
  // ENOENT means the file vanished after the caller's lstat; the caller's unlink tolerates that
  // too.
  if (error == ECONNREFUSED || error == ENOENT) return false;
  throw std::runtime_error("Cannot probe named pipe " + path + ": " + errnoText(error));
}

}  // namespace

std::shared_ptr<NamedPipe> NamedPipe::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  return std::shared_ptr<NamedPipe>(new NamedPipe(pool));
}

std::shared_ptr<NamedPipe> NamedPipe::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                             Socket&& socket) {
  return std::shared_ptr<NamedPipe>(new NamedPipe(pool, std::move(socket)));
}

std::shared_ptr<NamedPipe> NamedPipe::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                             NativeHandle handle) {
  return std::shared_ptr<NamedPipe>(new NamedPipe(pool, handle));
}

std::string NamedPipe::pipeDirectory() {
  const std::string path = defaultPipeDirectory();
  ensurePrivate(path, true);
  return path;
}

void NamedPipe::ensurePrivateDirectory(const std::string& path) { ensurePrivate(path, true); }

std::string NamedPipe::socketPath(const EndPoint& endPoint, bool createDirectory) {
  checkPipeEndPoint(endPoint);
  const std::string& name = endPoint.address();
  std::string path;
  // An absolute path is used as given; the private directory plays no part in it.
  if (!name.empty() && name.front() == '/') {
    path = name;
  } else {
    // A slash, "." or ".." would lead out of the private directory or name the directory itself.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      throw std::invalid_argument("Invalid pipe name \"" + name + "\"");
    }
    if (createDirectory) {
      path = pipeDirectory();
    } else {
      path = defaultPipeDirectory();
      struct stat st {};
      // A directory that does not exist passes here, and the later connect fails on the missing
      // path. One that exists must pass the same checks as on the server side.
      if (::lstat(path.c_str(), &st) == 0) ensurePrivate(path, false);
    }
    path += '/';
    path += name;
  }
  // The system calls take the path as a C string, so an embedded NUL would make them act on a
  // shorter path than the one checked.
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("Pipe path contains a NUL character");
  // The directory counts towards the limit: for user 1000, "/tmp/layered-transport-1000/" takes 28
  // bytes, leaving 79 of 107 for the name.
  if (path.size() > maxSocketPath) {
    throw std::invalid_argument("Pipe path too long for a socket address (" + std::to_string(path.size()) +
                                " bytes, at most " + std::to_string(maxSocketPath) + "): " + path);
  }
  return path;
}

std::future<bool> NamedPipe::connectToServer(const EndpointOptions& options) {
  // A client neither creates the private directory nor trusts one that is not private.
  const std::string path = socketPath(options.endPoint(), false);
  std::vector<Protocol::endpoint> endpoints{Protocol::endpoint(path)};
  return privateConnect(shared_from_this(), std::move(endpoints), options.connectTimeout());
}

bool NamedPipe::connectNow(const EndpointOptions& options) {
  const std::string path = socketPath(options.endPoint(), false);
  // Every outcome other than connected becomes false, but an invalid endpoint still throws.
  return privateConnectNow({Protocol::endpoint(path)}, options.connectTimeout()) == ConnectNowOutcome::connected;
}

std::pair<NativeHandle, NativeHandle> NamedPipe::createAnonymousNamedPipe() {
  int fds[2] = {-1, -1};
  // Both ends are close-on-exec, so a program started with exec inherits neither unless the flag
  // is cleared for it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::system_category(), "Cannot create an anonymous pipe pair");
  }
  return {toNativeHandle(fds[0]), toNativeHandle(fds[1])};
}

void NamedPipe::closeHandle(NativeHandle handle) {
  const int fd = toFileDescriptor(handle);
  if (fd >= 0) ::close(fd);
}

// The counter separates calls within a process and the process ID separates processes running
// together. The salt, drawn once per process, separates a later process that gets the same ID.
EndPoint NamedPipe::tempEndPoint(common::TransportType applicationProtocol) {
  static std::atomic<unsigned long long> counter{0};
  static const unsigned long long salt = [] {
    std::random_device device;
    return (static_cast<unsigned long long>(device()) << 32) ^ device();
  }();
  std::ostringstream name;
  name << "lt-" << ::getpid() << '-' << std::hex << salt << '-' << std::dec << counter.fetch_add(1);
  return EndPoint::pipe(name.str(), applicationProtocol);
}

std::function<void()> NamedPipe::openAcceptor(Protocol::acceptor& acceptor, const EndpointOptions& options,
                                              EndPoint& bound) {
  const std::string path = socketPath(options.endPoint(), true);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only sockets are ever replaced; a regular file or directory at the path is left alone.
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("Named pipe path exists and is not a socket: " + path);
    if (isListening(path)) throw std::runtime_error("Named pipe is in use by a running server: " + path);
    // A stale socket file left by a server that is gone: replace it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error("Cannot remove the stale named pipe " + path + ": " + errnoText(errno));
    }
  }

  boost::system::error_code ec;
  // Always throws, so the steps after a failed one do not run. From bind onwards the socket file
  // exists, and the later failure branches remove it before coming here.
  const auto fail = [&](const std::string& step, const std::string& reason) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw std::runtime_error("Cannot listen on named pipe " + path + ": " + step + " failed: " + reason);
  };
  acceptor.open(Protocol(), ec);
  if (ec) fail("open", ec.message());
  setCloseOnExec(acceptor.native_handle());
  // The file that bind creates takes the socket's own mode (less the umask): with 0600 set here
  // it never appears with wider permissions, not even until the chmod below.
  if (::fchmod(acceptor.native_handle(), 0600) != 0) fail("setting the socket's mode", errnoText(errno));
  acceptor.bind(Protocol::endpoint(path), ec);
  if (ec) fail("bind", ec.message());
  // Nobody can connect before `listen`, so the file is never reachable with looser permissions.
  struct stat created {};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &created) != 0) {
    // Saved because the unlink below may change errno.
    const int error = errno;
    ::unlink(path.c_str());
    fail("setting the socket file's mode", errnoText(error));
  }
  // The device and inode come from lstat on the path, since fstat on the descriptor would describe
  // the socket and not its file. Everything is captured by value because the function outlives
  // this call.
  const auto removeFile = [path, device = created.st_dev, inode = created.st_ino] {
    // Remove the file only while it is still ours: a later server may have replaced it.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) ::unlink(path.c_str());
  };
  acceptor.listen(options.backlog(), ec);
  if (ec) {
    removeFile();
    fail("listen", ec.message());
  }
  // Set only once listening has succeeded, so a failure leaves the caller's endpoint untouched.
  bound = options.endPoint();
  return removeFile;
}

}  // namespace foundation::vorant::carrier::media
