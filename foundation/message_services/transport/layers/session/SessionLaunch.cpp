// The child road of Session: launching the server as a child process over an inherited pipe
// (client, `launchServer`), attaching to the parent over that pipe (server, in the child,
// `attachToParentClient`), and the child's process ID and kill.
//
// Command line of a launched server: the caller's command followed by
//   "-layeredTransport"  "<media text of MediaType 3>"  "<parent end>:<child end>"
// where the two ends are written as std::ostream writes a `const void*` (their file descriptors
// in the pointers' values). The child's environment lacks "QUELDA_MEM_MGR" in any spelling, and
// the child inherits its own end only.
//
// Order of a launch: the pipe pair and the process are made under the child holder's mutex;
// then the parent's copy of the child's end is closed at once (the child holds its own copy from
// then on), so that a child that dies before answering ends the launch at once with the closed
// link instead of after the type byte limit. The holder goes into the session only once the
// handshake has succeeded: a failed handshake never waits for a child that still runs, and the
// child is terminated before anything waits for it.

#include "foundation/message_services/transport/layers/session/ChildProcess.hpp"
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "platform/carrier/media/MediaType.hpp"
#include "platform/carrier/media/NamedPipe.hpp"
#include "platform/carrier/media/NativeHandle.hpp"
#include "platform/childservice/MissingServerException.hpp"
#include "platform/core/diag/Terminate.hpp"
#include "platform/core/process/command.hpp"
#include "platform/core/process/context.hpp"
#include "platform/core/process/process.hpp"
#include "platform/log/LogLevel.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation::msg_svc::transport::layers::session {

namespace {

namespace media = foundation::vorant::carrier::media;
namespace process = foundation::core::process;
namespace common = foundation::vorant::common;
namespace level = foundation::log::level;

const std::string memoryManagerVariable = "QUELDA_MEM_MGR";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void eraseVariable(process::context::environment_type& environment, std::string_view name) {
  for (auto entry = environment.begin(); entry != environment.end();) {
    entry = equalsIgnoringCase(entry->first, name) ? environment.erase(entry) : std::next(entry);
  }
}

std::string formatHandles(media::NativeHandle first, media::NativeHandle second) {
  std::ostringstream text;
  text << static_cast<const void*>(first) << ':' << static_cast<const void*>(second);
  return text.str();
}

// Reads "<first>:<second>" as written by formatHandles and answers the second handle.
media::NativeHandle parseChildHandle(const std::string& text) {
  std::istringstream in(text);
  void* first = nullptr;
  void* second = nullptr;
  char separator = 0;
  in >> first >> separator >> second;
  if (in.fail() || separator != ':') throw std::runtime_error("Invalid handle format");
  return second;
}

[[noreturn]] void throwHandleError(const char* call, int error) {
  throw std::logic_error(std::string(call) + " failed: " + std::to_string(error));
}

// The checks of an inherited pipe end: an open descriptor, a Unix-domain stream socket, connected.
void validatePipeHandle(media::NativeHandle handle) {
  const int fd = media::toFileDescriptor(handle);
  if (fd < 0) throwHandleError("GetHandleInformation", EBADF);
  if (::fcntl(fd, F_GETFD) == -1) throwHandleError("GetHandleInformation", errno);

  struct stat status {};
  if (::fstat(fd, &status) != 0) throwHandleError("GetNamedPipeInfo", errno);
  if (!S_ISSOCK(status.st_mode)) throwHandleError("GetNamedPipeInfo", ENOTSOCK);
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) throwHandleError("GetNamedPipeInfo", errno);
  length = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) throwHandleError("GetNamedPipeInfo", errno);
  if (domain != AF_UNIX || type != SOCK_STREAM) throwHandleError("GetNamedPipeInfo", EPROTOTYPE);

  sockaddr_storage peer{};
  length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    throwHandleError("GetNamedPipeHandleState", errno);
  }
}

// A pipe end that nobody else owns yet; closed when it goes unless given away.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  ~OwnedHandle() { close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  void reset(media::NativeHandle handle) {
    close();
    handle_ = handle;
  }
  media::NativeHandle get() const { return handle_; }
  media::NativeHandle release() {
    const auto handle = handle_;
    handle_ = media::toNativeHandle(-1);
    return handle;
  }
  void close() { media::NamedPipe::closeHandle(release()); }

 private:
  media::NativeHandle handle_ = media::toNativeHandle(-1);
};

// Ends a child whose handshake did not succeed: signalled first, waited for once its link is
// closed. Failures of the wait are recorded; the launch's own outcome is what the caller reports.
void endChild(ChildProcess& child, const std::shared_ptr<serialization::SerializationStream>& stream,
              const foundation::log::Logger& logger) {
  child.terminate();
  try {
    if (stream) stream->terminate().wait();
    child.wait();
  } catch (const std::exception& e) {
    logger.log(level::error, "Session::launchServer: ending the child failed: ", e.what());
  }
}

}  // namespace

bool Session::launchServer(const process::command& command, const process::context& context,
                           TerminateCallback&& onTerminate, ErrorCallback&& onError,
                           const std::vector<MessageProtocolConfig>& protocols, const bool probeCarrierTransport) {
  FOUNDATION_ASSERT(type_ == SessionType::Client);
  std::unique_lock lock(mutex_);
  privateCheckUnconnected(lock);
  child_.reset();
  auto child = std::make_unique<ChildProcess>();
  const ErrorCallback onErrorCopy = onError;
  std::shared_ptr<SerializationStream> stream;
  OwnedHandle parentEnd;
  OwnedHandle childEnd;
  try {
    child->launch([&] {
      const auto ends = media::NamedPipe::createAnonymousNamedPipe();
      parentEnd.reset(ends.first);
      childEnd.reset(ends.second);
      process::command childCommand(command);
      childCommand.addArgument(transportCommandLineFlag)
          .addArgument(media::toString(transportType, true, true))
          .addArgument(formatHandles(ends.first, ends.second));
      process::context childContext(context);
      eraseVariable(childContext.environment(), memoryManagerVariable);
      childContext.addInheritedHandle(ends.second);
      childContext.explicitlyInheritHandles(true);
      return std::make_unique<process::process>(childCommand, childContext);
    });
    logger_.log(level::trace, "Session::launchServer(", type_, "): started ", command.name(), " as process ",
                child->id());
    // The child holds its own copy of its end now; ours would keep the link open if it died.
    childEnd.close();
    stream = createPipeSessionStream(parentEnd.release(), SessionType::Client, pool_, shared_from_this(),
                                     probeCarrierTransport);
    const auto outcome =
        privateClientHandshake(stream, std::move(onTerminate), std::move(onError), protocols, lock);
    if (outcome.first) {
      child_ = std::move(child);
      stream.reset();
      return true;
    }
    logger_.log(level::error, "Session::launchServer(", type_, "): handshake with ", command.name(), " failed");
    endChild(*child, stream, logger_);
    return false;
  } catch (const std::exception& e) {
    const std::string text = "Unable to launch " + command.name() + "\nbecause: " + e.what();
    logger_.log(level::error, "Session::launchServer(", type_, "): ", text);
    if (onErrorCopy) onErrorCopy(TransportException(text, common::Severity::Error, "", 0));
    endChild(*child, stream, logger_);
    throw foundation::msg_svc::transport::async::MissingServerException(text);
  }
}

bool Session::attachToParentClient(const std::string& mediaText, const std::string& handleText,
                                   TerminateCallback&& onTerminate, ErrorCallback&& onError) {
  FOUNDATION_ASSERT(type_ == SessionType::Server);
  std::unique_lock lock(mutex_);
  privateCheckUnconnected(lock);
  bool result = false;
  std::string errorText;
  const ErrorCallback onErrorCopy = onError;
  std::shared_ptr<SerializationStream> stream;
  // Ends the link after a failure; a failure of that is added to the error text.
  const auto closeStream = [&stream, &errorText] {
    if (!stream) return;
    try {
      stream->terminate().wait();
    } catch (const std::exception& e) {
      errorText += "\nError closing stream: ";
      errorText += e.what();
    }
    stream.reset();
  };
  try {
    if (media::toMediaType(mediaText) != transportType) throw std::logic_error("Unexpected transport media type");
    const media::NativeHandle handle = parseChildHandle(handleText);
    validatePipeHandle(handle);
    stream = createPipeSessionStream(handle, SessionType::Server, pool_, shared_from_this(), false);
    result = privateServerHandshake(stream, std::move(onTerminate), std::move(onError), lock);
  } catch (const std::exception& e) {
    const std::string text = std::string("Unable to connect to parent because: ") + e.what();
    logger_.log(level::error, "Session::attachToParentClient(", type_, "): ", text);
    const TransportException failure(text, common::Severity::Error, "", 0);
    if (!onErrorCopy) {
      closeStream();  // the link must not outlive a failure that leaves by exception
      throw failure;
    }
    onErrorCopy(failure);
    result = false;
  }
  if (!result) {
    closeStream();
    if (!errorText.empty()) throw std::logic_error(errorText);
  }
  return result;
}

long long Session::getpid() const {
  std::lock_guard lock(mutex_);
  return child_ ? child_->id() : 0;
}

void Session::kill() {
  std::lock_guard lock(mutex_);
  if (child_) child_->kill();
}

}  // namespace foundation::msg_svc::transport::layers::session
