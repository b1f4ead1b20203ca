// The parent/child link in one process: the transport type bytes of both sides of
// `createPipeSessionStream` over a socket pair, and the refusals of `attachToParentClient`.
#include "foundation/message_services/transport/layers/session/Session.hpp"

#include "foundation/message_services/transport/layers/serialization/SerializationStream.hpp"
#include "foundation/message_services/transport/layers/session/SessionProtocol.hpp"
#include "platform/carrier/media/MediaType.hpp"
#include "platform/carrier/media/NativeHandle.hpp"
#include "platform/carrier/threadpool/IOServiceThreadpool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace session = foundation::msg_svc::transport::layers::session;
namespace media = foundation::vorant::carrier::media;
using session::Session;
using session::SessionType;
using StreamFuture = std::future<std::shared_ptr<Session::SerializationStream>>;
using namespace std::chrono_literals;

// Bounds the waits on bytes and link outcomes, so a stuck handshake shows up as a failed check
// instead of a hung test.
constexpr auto waitLimit = 30s;

// The far end of a link, driven byte by byte with bounded waits.
class RawEnd {
 public:
  // Takes ownership of the descriptor, so a test must not close pair.remote itself once a RawEnd
  // holds it.
  explicit RawEnd(int fd) : fd_(fd) {}
  // Closing here is also how a test breaks the link: the side under test then reads end of file.
  // The check skips the -1 of an unset Pair.
  ~RawEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated one
  // that has reused the number.
  RawEnd(const RawEnd&) = delete;
  RawEnd& operator=(const RawEnd&) = delete;

  // MSG_NOSIGNAL turns a write to a closed link into an error result; without it SIGPIPE would end
  // the whole test program. A failed ASSERT_EQ returns from send alone, so the calling test
  // carries on.
  void send(std::uint8_t byte) const { ASSERT_EQ(::send(fd_, &byte, 1, MSG_NOSIGNAL), 1); }
  // An empty result means either that no byte came within waitLimit or that the link was closed;
  // callers can't tell the two apart.
  std::optional<std::uint8_t> receive() const {
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a hang-up as ready, so a closed link gets past this line and is caught by
    // the recv below, which then returns 0.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(waitLimit).count())) != 1) return std::nullopt;
    std::uint8_t byte = 0;
    if (::recv(fd_, &byte, 1, 0) != 1) return std::nullopt;
    return byte;
  }

 private:
  int fd_;
};

struct Pair {
  int local = -1;
  int remote = -1;
};

// The type is a parameter so that AttachTest can also build a datagram pair, which the attach must
// turn down.
Pair makePair(int type = SOCK_STREAM) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

class ParentLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session::SessionProtocol::init("ParentLinkTest", "1.0"); }
  void SetUp() override { pool_ = foundation::vorant::threadpool::IOServiceThreadpool::create(2); }
  void TearDown() override { pool_->stop(); }

  // Opens the link on another thread; the test plays the far end meanwhile.
  StreamFuture open(int fd, SessionType type, bool probe) {
    auto owner = Session::create(type, pool_, "");
    // Keeps the session alive until the fixture is destroyed, beyond the end of the thread started
    // below.
    sessions_.push_back(owner);
    // The async policy is required: a deferred call would not start until outcome() asks for it,
    // and the far end would wait in vain for its first byte.
    return std::async(std::launch::async, [this, fd, type, probe, owner] {
      return session::createPipeSessionStream(media::toNativeHandle(fd), type, pool_, owner, probe);
    });
  }

  // The link's outcome: empty text for a stream (terminated again here), else the failure text.
  static std::string outcome(StreamFuture& linkResult) {
    // The bracketed texts differ from every expected failure text and from the empty success text,
    // so a timeout or a null stream can't pass for either.
    if (linkResult.wait_for(waitLimit) != std::future_status::ready) return "(no outcome)";
    try {
      // Rethrows here whatever createPipeSessionStream threw on the other thread, which is how the
      // failure text reaches the catch below.
      auto stream = linkResult.get();
      if (!stream) return "(no stream)";
      stream->terminate().wait();  // deferred: finishes on this thread
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::shared_ptr<foundation::vorant::threadpool::IOServiceThreadpool> pool_;
  // Declared after pool_, so the sessions are destroyed before the fixture lets go of its pool.
  std::vector<std::shared_ptr<Session>> sessions_;
};

// With the probe on, the client offers 4 first. The answer 0 turns that offer down without ending
// the link, and the client goes on to 3, which the far end accepts by repeating it.
TEST_F(ParentLinkTest, ClientProbesWithFourThenProposesThree) {
  const Pair pair = makePair();
  RawEnd child(pair.remote);
  auto linkResult = open(pair.local, SessionType::Client, true);
  EXPECT_EQ(child.receive(), std::optional<std::uint8_t>(4));
  child.send(0);
  EXPECT_EQ(child.receive(), std::optional<std::uint8_t>(3));
  child.send(3);
  EXPECT_EQ(outcome(linkResult), "");
}

TEST_F(ParentLinkTest, ClientRefusesAnswersOtherThanThree) {
  struct Case {
    bool probe;
    std::vector<std::uint8_t> answers;
    const char* failure;
  };
  // The outcome depends on the offer being answered. A 4 in reply to the probe fails at once,
  // while a 2 in reply to the probe still leads to a second offer, and the 4 sent in reply to that
  // one is what fails.
  const Case cases[] = {
      {true, {4}, "Client does not support Vorant transport"},
      {false, {0}, "Server connection was closed"},
      {false, {9}, "Client failed to read transport protocol type"},
      {false, {2}, "Server does not support layered transport protocol type"},
      {true, {2, 4}, "Server does not support layered transport protocol type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const Pair pair = makePair();
    RawEnd child(pair.remote);
    auto linkResult = open(pair.local, SessionType::Client, c.probe);
    for (std::uint8_t answer : c.answers) {
      // Waiting for an offer before each answer proves that the client really sent one; for {2, 4}
      // it shows that the first answer did not end the exchange.
      ASSERT_TRUE(child.receive().has_value());
      child.send(answer);
    }
    EXPECT_EQ(outcome(linkResult), c.failure);
  }
}

TEST_F(ParentLinkTest, ServerRefusesEveryProposalButThree) {
  const Pair pair = makePair();
  RawEnd parent(pair.remote);
  auto linkResult = open(pair.local, SessionType::Server, false);
  // A refused proposal is answered with 0 and leaves the link open, so the same link can still
  // agree on 3 afterwards.
  for (std::uint8_t proposal : {4, 1, 2}) {
    parent.send(proposal);
    EXPECT_EQ(parent.receive(), std::optional<std::uint8_t>(0));
  }
  parent.send(3);
  EXPECT_EQ(parent.receive(), std::optional<std::uint8_t>(3));
  EXPECT_EQ(outcome(linkResult), "");
}

TEST_F(ParentLinkTest, ServerFailsOnRefusalInvalidTypeOrClosedLink) {
  struct Case {
    std::optional<std::uint8_t> proposal;  // none: the parent closes its end
    const char* failure;
  };
  // A proposal of 0 is read as the parent giving up, unlike 4, 1 and 2, which get a refusal and
  // another try.
  const Case cases[] = {
      {0, "Client connection was closed"},
      {7, "Server failed to read transport protocol type"},
      {std::nullopt, "Client-Server transport closed while reading transport type byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const Pair pair = makePair();
    // Held by pointer so that the case without a proposal can close the parent's end in mid-test.
    auto parent = std::make_unique<RawEnd>(pair.remote);
    auto linkResult = open(pair.local, SessionType::Server, false);
    if (c.proposal) {
      parent->send(*c.proposal);
    } else {
      parent.reset();
    }
    EXPECT_EQ(outcome(linkResult), c.failure);
  }
}

// --- attachToParentClient refusals ----------------------------------------------------------------

class AttachTest : public ParentLinkTest {
 protected:
  // The media text that the attach accepts, so cases using it get as far as the handle checks.
  const std::string mediaText = media::toString(Session::transportType, true, true);

  // A handle text as a parent writes it, naming `fd` as the child's end.
  static std::string handles(int fd) {
    std::ostringstream text;
    // Streaming as void pointers gives the hexadecimal form, for example "0x3:0x5" for fd 5 with
    // the GNU library. The parent's end is a fixed 3, since the expected refusals concern the
    // child's end.
    text << static_cast<const void*>(media::toNativeHandle(3)) << ':'
         << static_cast<const void*>(media::toNativeHandle(fd));
    return text.str();
  }
};

TEST_F(AttachTest, RefusalsReachOnErrorOrLeaveAsTransportException) {
  // An open descriptor that is not a socket, so it passes the first descriptor check and fails the
  // next with ENOTSOCK.
  const int regularFile = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(regularFile, 0);
  const int closedDescriptor = 1 << 20;  // above any descriptor limit in use, so never open
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const Pair datagrams = makePair(SOCK_DGRAM);

  struct Case {
    std::string media;
    std::string handles;
    std::string reason;
  };
  // The rows follow the order of the checks. The first two pair a wrong media text with a
  // descriptor that would fail by itself with ENOTCONN, so getting the media reason shows that the
  // media text is checked first.
  const std::vector<Case> cases = {
      {media::toString(media::MediaType::Pipe), handles(unconnected), "Unexpected transport media type"},
      {"", handles(unconnected), "Unexpected transport media type"},
      {mediaText, "12345", "Invalid handle format"},
      {mediaText, "0x3 0x4", "Invalid handle format"},
      {mediaText, "", "Invalid handle format"},
      {mediaText, handles(closedDescriptor), "GetHandleInformation failed: " + std::to_string(EBADF)},
      {mediaText, handles(regularFile), "GetNamedPipeInfo failed: " + std::to_string(ENOTSOCK)},
      {mediaText, handles(datagrams.local), "GetNamedPipeInfo failed: " + std::to_string(EPROTOTYPE)},
      {mediaText, handles(unconnected), "GetNamedPipeHandleState failed: " + std::to_string(ENOTCONN)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media + " " + c.handles);
    const std::string text = "Unable to connect to parent because: " + c.reason;

    // With an error handler the refusal is reported once and the call returns false; without one,
    // the same text leaves as an exception.
    auto withHandler = Session::create(SessionType::Server, pool_, "");
    std::vector<std::string> errors;
    int terminations = 0;
    EXPECT_FALSE(withHandler->attachToParentClient(
        c.media, c.handles, [&terminations] { ++terminations; },
        [&errors](const Session::TransportException& e) { errors.emplace_back(e.what()); }));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], text);
    // An attach that was refused has no connection to end, so the termination callback must stay
    // silent.
    EXPECT_EQ(terminations, 0);

    auto withoutHandler = Session::create(SessionType::Server, pool_, "");
    try {
      withoutHandler->attachToParentClient(c.media, c.handles, {}, {});
      ADD_FAILURE() << "no exception";
    } catch (const Session::TransportException& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_EQ(e.errorID(), "");
      EXPECT_EQ(e.messageID(), 0u);
    }
  }
  // The refused descriptors were not taken over.
  EXPECT_NE(::fcntl(regularFile, F_GETFD), -1);
  EXPECT_NE(::fcntl(unconnected, F_GETFD), -1);
  ::close(regularFile);
  ::close(unconnected);
  ::close(datagrams.local);
  ::close(datagrams.remote);
}

TEST_F(AttachTest, ParentThatClosesBeforeItsByteFailsTheAttach) {
  const Pair pair = makePair();
  ::close(pair.remote);
  auto child = Session::create(SessionType::Server, pool_, "");
  std::vector<std::string> errors;
  // The descriptor is a connected stream socket, so the checks of the previous test pass and the
  // failure comes from reading the type byte.
  EXPECT_FALSE(child->attachToParentClient(mediaText, handles(pair.local), {},
                                           [&errors](const Session::TransportException& e) { errors.emplace_back(e.what()); }));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Unable to connect to parent because: "
                       "Client-Server transport closed while reading transport type byte");
}

}  // namespace
