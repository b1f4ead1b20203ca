#pragma once
// A named pipe medium: one Unix-domain stream socket on the carrier pool's io_context. Made empty
// (to connect with `connectToServer` or `connectNow`), from an accepted socket, or from a native
// handle such as an end of `createAnonymousNamedPipe`. The byte stream of the framing layer is
// built over it through `socket()`.
//
// Pipe names: a plain name is a socket in the user's private pipe directory
// (`pipeDirectory()`, "/tmp/layered-transport-<effective uid>": created with mode 0700, and
// refused unless it is a real directory owned by the user that neither group nor others may
// enter); a name starting with '/' is the socket file at that absolute path. Server socket files
// have mode 0600, so other users cannot connect. The directory depends on the user alone (no
// environment variable), so every process of one user finds the same pipes.
//
// Ownership and thread safety: see StreamMedium. `NamedPipe::Server` accepts pipe connections
// (see MediumServer).

#include "platform/carrier/common/EndpointOptions.hpp"
#include "platform/carrier/media/MediaType.hpp"
#include "platform/carrier/media/MediumServer.hpp"
#include "platform/carrier/media/StreamMedium.hpp"

#include <functional>
#include <string>
#include <utility>

namespace foundation::vorant::carrier::media {

class NamedPipe : public StreamMedium<boost::asio::local::stream_protocol>,
                  public std::enable_shared_from_this<NamedPipe> {
 public:
  using Server = MediumServer<NamedPipe>;
  static constexpr MediaType mediaType = MediaType::Pipe;

  /// A closed pipe on the pool's io_context, ready for `connectToServer`.
  static std::shared_ptr<NamedPipe> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool);
  /// Adopts a connected socket, which must belong to the pool's io_context.
  static std::shared_ptr<NamedPipe> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                           Socket&& socket);
  /// Adopts the connected socket descriptor held by `handle` and marks it close-on-exec; the
  /// medium owns it from now on. Throws std::invalid_argument when the handle holds no open
  /// descriptor of a Unix-domain stream socket; the caller then still owns the handle.
  static std::shared_ptr<NamedPipe> create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                           NativeHandle handle);

  /// Connects to the pipe of the endpoint on the pool. The future is true when connected, false
  /// when nobody listens there (no socket file, or a stale one) or the connect timeout of
  /// `options` passed. Throws at once: std::invalid_argument when the endpoint is not a named
  /// pipe or its name is unusable, std::runtime_error when the private pipe directory is not
  /// private. The medium must not be used until the future is ready.
  std::future<bool> connectToServer(const common::EndpointOptions& options);

  /// As `connectToServer`, on the calling thread (the socket is made there too, and no pool
  /// thread is involved), blocking it until connected (true) or not (false). A listener whose
  /// backlog is full is tried again every 10 ms until the connect timeout passes. Throws as
  /// `connectToServer`.
  bool connectNow(const common::EndpointOptions& options);

  /// A connected pair of anonymous pipe ends (socketpair, both close-on-exec). The caller owns
  /// both descriptors. Throws std::system_error when the pair cannot be made.
  static std::pair<NativeHandle, NativeHandle> createAnonymousNamedPipe();

  /// Closes a handle that no medium owns. Ignores a handle without a descriptor.
  static void closeHandle(NativeHandle handle);

  /// A fresh plain pipe name that no other call in any process hands out, in the private pipe
  /// directory; endpoint type 1, no TLS.
  static common::EndPoint tempEndPoint(common::TransportType applicationProtocol = common::TransportType::Layered);

  /// The user's private pipe directory, created (mode 0700) when missing. Throws
  /// std::runtime_error when it cannot be made or is not private to the user.
  static std::string pipeDirectory();

  /// Creates `path` (mode 0700) when missing and checks that it is private: a real directory (not
  /// a symbolic link) owned by the user, without access for group or others. Throws
  /// std::runtime_error naming the fault.
  static void ensurePrivateDirectory(const std::string& path);

  /// The socket path of a named-pipe endpoint: the absolute path itself, or the plain name in the
  /// private pipe directory (`createDirectory`: create it when missing). Throws
  /// std::invalid_argument for a bad name or a path too long for a socket address.
  static std::string socketPath(const common::EndPoint& endPoint, bool createDirectory = true);

  /// Opens, binds and listens `acceptor` on the pipe of `options`: a stale socket file with no
  /// listener is replaced; a live one, or a file that is not a socket, makes it throw
  /// std::runtime_error. Returns what removes the socket file again. Used by Server.
  static std::function<void()> openAcceptor(Protocol::acceptor& acceptor, const common::EndpointOptions& options,
                                            common::EndPoint& bound);

 private:
  using StreamMedium::StreamMedium;
};

}  // namespace foundation::vorant::carrier::media
