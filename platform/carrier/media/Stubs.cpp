// Temporary bodies so that the interfaces link while the media are written.
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/TcpSocket.hpp"
#include "platform/carrier/media/tcputil.hpp"
#include "platform/carrier/common/i18n.hpp"

#include <stdexcept>

namespace foundation::vorant::common {
std::string toString(TransportType) { throw std::logic_error("not yet"); }
// Takes any arguments and stores none, so the members hold only what their own initializers give
// them.
EndPoint::EndPoint(std::uint32_t, TransportType, NetProtocol, UseTLS, std::string, std::uint16_t) {}
EndPoint EndPoint::tcp(std::string, std::uint16_t, TransportType, UseTLS) { throw std::logic_error("not yet"); }
EndPoint EndPoint::pipe(std::string, TransportType, UseTLS) { throw std::logic_error("not yet"); }
EndPoint EndPoint::toEndPoint(std::wstring_view, const EndPoint&) { throw std::logic_error("not yet"); }
EndPoint EndPoint::toEndPoint(std::string_view, const EndPoint&) { throw std::logic_error("not yet"); }
std::wstring EndPoint::toString(const EndPoint&) { throw std::logic_error("not yet"); }
std::wstring EndPoint::toString(NetProtocol, UseTLS) { throw std::logic_error("not yet"); }
std::string EndPoint::toNarrowString() const { throw std::logic_error("not yet"); }
namespace i18n {
std::wstring toWide(std::string_view) { throw std::logic_error("not yet"); }
std::string toNarrow(std::wstring_view) { throw std::logic_error("not yet"); }
}  // namespace i18n
}  // namespace foundation::vorant::common

namespace foundation::vorant::carrier::media {
std::string toString(MediaType, bool, bool) { throw std::logic_error("not yet"); }
MediaType toMediaType(std::string_view) { throw std::logic_error("not yet"); }

template <class P>
StreamMedium<P>::~StreamMedium() = default;
// The pool is dereferenced here, so it must not be null. `pool_` is declared before `socket_` and
// so outlives it, which keeps the io_context alive until the socket is gone.
template <class P>
StreamMedium<P>::StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool)
    : pool_(pool), socket_(pool->ioContext()) {}
// The socket keeps the executor it was made with; the pool passed in is only held, not used to
// rebind it.
template <class P>
StreamMedium<P>::StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, Socket&& socket)
    : pool_(pool), socket_(std::move(socket)) {}
template <class P>
StreamMedium<P>::StreamMedium(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, NativeHandle)
    : pool_(pool), socket_(pool->ioContext()) {}
// The explicit move is needed because `socket_` is a member, not a local, and sockets cannot be
// copied. The member is left closed.
template <class P>
typename StreamMedium<P>::Socket StreamMedium<P>::release() { return std::move(socket_); }
template <class P>
NativeHandle StreamMedium<P>::releaseNativeHandle() { return nullptr; }
template <class P>
void StreamMedium<P>::close() {}
template <class P>
std::optional<std::uint8_t> StreamMedium<P>::readByte(std::chrono::milliseconds) { return {}; }
template <class P>
bool StreamMedium<P>::writeByte(std::uint8_t, std::chrono::milliseconds) { return false; }
template <class P>
std::future<bool> StreamMedium<P>::privateConnect(std::shared_ptr<StreamMedium>, std::vector<typename P::endpoint>,
                                                  std::chrono::milliseconds) { throw std::logic_error("not yet"); }
// The header declares these two instantiations extern, so code that includes it emits no bodies of
// its own and relies on explicit ones like these at link time.
template class StreamMedium<boost::asio::ip::tcp>;
template class StreamMedium<boost::asio::local::stream_protocol>;

std::shared_ptr<TcpSocket> TcpSocket::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  return std::shared_ptr<TcpSocket>(new TcpSocket(pool));
}
// `s` has a name and is therefore an lvalue; without std::move the constructor taking an rvalue
// socket would not match.
std::shared_ptr<TcpSocket> TcpSocket::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, Socket&& s) {
  return std::shared_ptr<TcpSocket>(new TcpSocket(pool, std::move(s)));
}
std::shared_ptr<TcpSocket> TcpSocket::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, NativeHandle h) {
  return std::shared_ptr<TcpSocket>(new TcpSocket(pool, h));
}
// The exception leaves the call itself, so the caller gets no future to wait on and must catch
// around the call.
std::future<bool> TcpSocket::connectToServer(const common::EndpointOptions&) { throw std::logic_error("not yet"); }
std::function<void()> TcpSocket::openAcceptor(Protocol::acceptor&, const common::EndpointOptions&, common::EndPoint&) {
  throw std::logic_error("not yet");
}
void TcpSocket::privateOnConnected() {}

// The inherited constructors are protected, out of reach for std::make_shared, so the object is
// made with `new` inside the class. Handing it to a shared_ptr at once also sets up
// enable_shared_from_this, which yields nothing usable before that.
std::shared_ptr<NamedPipe> NamedPipe::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool) {
  return std::shared_ptr<NamedPipe>(new NamedPipe(pool));
}
std::shared_ptr<NamedPipe> NamedPipe::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, Socket&& s) {
  return std::shared_ptr<NamedPipe>(new NamedPipe(pool, std::move(s)));
}
// If the constructor throws, `new` frees the memory and no shared_ptr comes into being, so the
// caller sees only the exception.
std::shared_ptr<NamedPipe> NamedPipe::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool, NativeHandle h) {
  return std::shared_ptr<NamedPipe>(new NamedPipe(pool, h));
}
std::future<bool> NamedPipe::connectToServer(const common::EndpointOptions&) { throw std::logic_error("not yet"); }
std::pair<NativeHandle, NativeHandle> NamedPipe::createAnonymousNamedPipe() { throw std::logic_error("not yet"); }
void NamedPipe::closeHandle(NativeHandle) {}
common::EndPoint NamedPipe::tempEndPoint(common::TransportType) { throw std::logic_error("not yet"); }
std::string NamedPipe::pipeDirectory() { throw std::logic_error("not yet"); }
std::string NamedPipe::socketPath(const common::EndPoint&, bool) { throw std::logic_error("not yet"); }
std::function<void()> NamedPipe::openAcceptor(Protocol::acceptor&, const common::EndpointOptions&, common::EndPoint&) {
  throw std::logic_error("not yet");
}

// Inside the member, plain `MediumServer` means MediumServer<M>, so each medium gets its own
// server type.
template <class M>
std::shared_ptr<MediumServer<M>> MediumServer<M>::create(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                                                         const common::EndpointOptions& options) {
  return std::shared_ptr<MediumServer>(new MediumServer(pool, options));
}
// The acceptor and the retry timer share the pool's io_context, so the pool must not be null. The
// acceptor is made closed: constructing a server binds no address and listens on nothing.
template <class M>
MediumServer<M>::MediumServer(const std::shared_ptr<threadpool::IOServiceThreadpool>& pool,
                              const common::EndpointOptions& options)
    : pool_(pool), acceptor_(pool->ioContext()), retryTimer_(pool->ioContext()), endPoint_(options.endPoint()),
      logger_("x") {}
template <class M>
MediumServer<M>::~MediumServer() = default;
// The handler comes by value and is moved in, so a temporary costs no extra copy; a second call
// replaces the first handler.
template <class M>
void MediumServer<M>::setAcceptHandler(AcceptHandler h) { handler_ = std::move(h); }
template <class M>
void MediumServer<M>::start() {}
// Returns a copy of the shared future, so several callers can wait for the same stop.
template <class M>
std::shared_future<void> MediumServer<M>::stop() { return stoppedFuture_; }
// The member bodies above are visible only in this source file, so a server for another medium
// needs its own line here.
template class MediumServer<TcpSocket>;
template class MediumServer<NamedPipe>;

namespace tcputil {
common::EndPoint tempEndPoint(common::TransportType, common::UseTLS) { throw std::logic_error("not yet"); }
}  // namespace tcputil
}  // namespace foundation::vorant::carrier::media
