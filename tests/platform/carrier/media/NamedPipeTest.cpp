/*
 * Drives NamedPipe and its server over real Unix-domain sockets: where the socket file lives and
 * with what mode, what happens when the path is already taken, how native handles become media,
 * and how connects and one-byte reads end. The fixture gives each test a scratch directory and a
 * pool, and stops the pool before it deletes the directory. The usual round trip pairs
 * startServer, whose accept handler writes the byte 42, with a client that connects and expects
 * that byte. The parameterised tests run one body for each ConnectForm, since both ways of
 * connecting must give the same answers.
 */
#include "platform/carrier/media/NamedPipe.hpp"

#include "MediaTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using foundation::vorant::carrier::media::NamedPipe;
using foundation::vorant::carrier::media::toFileDescriptor;
using foundation::vorant::carrier::media::toNativeHandle;
using foundation::vorant::common::EndPoint;
using foundation::vorant::common::EndpointOptions;
using foundation::vorant::common::TransportType;
using foundation::vorant::threadpool::IOServiceThreadpool;
using media_test::ConnectForm;
using media_test::ready;
using media_test::startConnect;
using media_test::valueOf;

// lstat does not follow links, so a symbolic link reports its own mode. The result holds the type
// bits as well as the permissions: callers mask with 07777 or apply S_ISSOCK. If lstat fails the
// test is marked failed and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A dangling symbolic link counts as existing because lstat looks at the link itself. Whatever
// makes lstat fail reads as "not there".
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A socket file with no listener behind it, as a crashed server leaves it.
void makeStaleSocketFile(const std::string& path) {
  // The ASSERT macros in this helper return from the helper alone; the calling test carries on
  // with the failure recorded.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array (108 bytes on Linux) and snprintf cuts what does not fit. The
  // scratch directory's name has 24 characters, so with "/stale.sock" the path is 35 long and fits
  // whole.
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  // bind creates the file and closing the descriptor does not unlink it. As listen is never
  // called, a connect to the name is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(S_ISSOCK(modeOf(path)));
}

// GoogleTest builds a new fixture object for each test, so neither the directory nor the pool is
// shared between tests.
class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/lt-pipe-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The pool stops first, so the directory is not pulled away from under servers and clients
    // that are still being served.
    pool_->stop();
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // The handler is installed before start, so no connection can arrive without one. It keeps no
  // reference to the medium: once 42 is written the connection is let go, and a client that reads
  // again sees the close. The call flagged as last brings no connection to answer and is skipped.
  std::shared_ptr<NamedPipe::Server> startServer(const EndPoint& endPoint) {
    auto server = NamedPipe::Server::create(pool_, EndpointOptions(endPoint));
    server->setAcceptHandler([](std::shared_ptr<NamedPipe> medium, const boost::system::error_code&, bool last) {
      if (!last) medium->writeByte(42, 20s);
    });
    server->start();
    return server;
  }

  // A successful connect alone proves little, because the kernel can queue a connection that
  // nobody accepts. Reading 42 shows that a startServer handler really ran. The read is skipped
  // when the connect answered false.
  bool reachable(const EndPoint& endPoint) {
    auto client = NamedPipe::create(pool_);
    auto connected = client->connectToServer(EndpointOptions(endPoint));
    return valueOf(connected) && client->readByte(20s) == std::optional<std::uint8_t>(42);
  }

  std::string dir_;
  std::shared_ptr<IOServiceThreadpool> pool_ = IOServiceThreadpool::create(2);
};

TEST_F(NamedPipeTest, PlainNamesLiveInAPrivateDirectoryWithPrivateSocketFiles) {
  const auto endPoint = NamedPipe::tempEndPoint();
  auto server = startServer(endPoint);
  const std::string directory = NamedPipe::pipeDirectory();
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so the comparison fails if one of
  // them is set besides 0700.
  EXPECT_EQ(modeOf(directory) & 07777, 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  const std::string path = NamedPipe::socketPath(endPoint);
  // A name without a slash is placed under pipeDirectory(); compare the absolute path in the next
  // test, which is left alone.
  EXPECT_EQ(path, directory + "/" + endPoint.address());
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  EXPECT_EQ(modeOf(path) & 07777, 0600u);
  EXPECT_TRUE(reachable(endPoint));

  auto stopped = server->stop();
  // The stop has to be complete before the file is looked for, since stop() answers through a
  // future and the removal may still be under way.
  ASSERT_TRUE(ready(stopped));
  EXPECT_FALSE(exists(path)) << "socket file left behind";
}

TEST_F(NamedPipeTest, AbsolutePathIsUsedAsItStands) {
  const auto endPoint = EndPoint::pipe(dir_ + "/server.sock");
  EXPECT_EQ(NamedPipe::socketPath(endPoint), dir_ + "/server.sock");
  auto server = startServer(endPoint);
  // The socket file is private here too, although the directory was chosen by the caller and not
  // by NamedPipe.
  EXPECT_EQ(modeOf(dir_ + "/server.sock") & 07777, 0600u);
  EXPECT_TRUE(reachable(endPoint));
  auto stopped = server->stop();
  ASSERT_TRUE(ready(stopped));
}

TEST_F(NamedPipeTest, StaleSocketFileIsReplaced) {
  const std::string path = dir_ + "/stale.sock";
  makeStaleSocketFile(path);
  // Nobody listens: a client is refused, not hung.
  auto client = NamedPipe::create(pool_);
  auto connected = client->connectToServer(EndpointOptions(EndPoint::pipe(path)));
  EXPECT_FALSE(valueOf(connected));

  // bind refuses a name that already exists, even a dead socket's, so the server can start here
  // only if the stale file is taken out of the way first.
  auto server = startServer(EndPoint::pipe(path));
  EXPECT_TRUE(reachable(EndPoint::pipe(path)));
  auto stopped = server->stop();
  ASSERT_TRUE(ready(stopped));
}

TEST_F(NamedPipeTest, LiveSocketFileMakesASecondServerFailAndStaysReachable) {
  const std::string path = dir_ + "/live.sock";
  auto server = startServer(EndPoint::pipe(path));
  try {
    // The refusal comes from create, before any start, so a caller learns of the conflict without
    // a server object to clean up.
    NamedPipe::Server::create(pool_, EndpointOptions(EndPoint::pipe(path)));
    ADD_FAILURE() << "second server created";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  // Checked after the failed attempt: the second server must not have unlinked or replaced the
  // first one's file while finding out that it was in use.
  EXPECT_TRUE(reachable(EndPoint::pipe(path)));
  auto stopped = server->stop();
  ASSERT_TRUE(ready(stopped));
}

TEST_F(NamedPipeTest, RegularFileAtThePathIsRefusedAndKept) {
  const std::string path = dir_ + "/data.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the text is on disk before create looks at the path.
  std::ofstream(path) << "keep me";
  try {
    NamedPipe::Server::create(pool_, EndpointOptions(EndPoint::pipe(path)));
    ADD_FAILURE() << "server created over a regular file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a socket"), std::string::npos) << e.what();
  }
  // Throwing is not enough: the content must be intact, which rules out a file that was removed or
  // truncated before the error.
  std::string content;
  std::getline(std::ifstream(path), content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(NamedPipeTest, PrivateDirectoryChecks) {
  const std::string fresh = dir_ + "/fresh";
  NamedPipe::ensurePrivateDirectory(fresh);
  EXPECT_EQ(modeOf(fresh) & 07777, 0700u);
  NamedPipe::ensurePrivateDirectory(fresh);  // an existing private directory is fine

  const std::string open = dir_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod sets the mode exactly, whereas the mode given to mkdir is filtered by the umask and
  // could come out narrower than the test needs.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  EXPECT_THROW(NamedPipe::ensurePrivateDirectory(open), std::runtime_error);
  // 0710 gives the group search permission and nothing else, and even that one bit beyond the
  // owner's is refused.
  ASSERT_EQ(::chmod(open.c_str(), 0710), 0);
  EXPECT_THROW(NamedPipe::ensurePrivateDirectory(open), std::runtime_error);

  const std::string link = dir_ + "/link";
  // The link's target is the directory accepted above, so the refusal can only be due to the link
  // itself.
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_THROW(NamedPipe::ensurePrivateDirectory(link), std::runtime_error);

  const std::string file = dir_ + "/file";
  std::ofstream(file) << "x";
  EXPECT_THROW(NamedPipe::ensurePrivateDirectory(file), std::runtime_error);
}

TEST_F(NamedPipeTest, BadNamesAndLongPathsAreRefused) {
  // A slash is allowed only in an absolute path; "a/b" is neither that nor a plain name.
  EXPECT_THROW(NamedPipe::socketPath(EndPoint::pipe("a/b")), std::invalid_argument);
  EXPECT_THROW(NamedPipe::socketPath(EndPoint::pipe("")), std::invalid_argument);
  EXPECT_THROW(NamedPipe::socketPath(EndPoint::tcp("h", 1)), std::invalid_argument);
  // The path is 201 characters long, more than sun_path can hold. It must be refused and not cut,
  // as a cut path would name a different file.
  const auto tooLong = EndPoint::pipe("/" + std::string(200, 'x'));
  EXPECT_THROW(NamedPipe::socketPath(tooLong), std::invalid_argument);
  // A malformed address throws from the call itself; the future's false is kept for servers that
  // cannot be reached.
  EXPECT_THROW(NamedPipe::create(pool_)->connectToServer(EndpointOptions(tooLong)), std::invalid_argument);
  EXPECT_THROW(NamedPipe::Server::create(pool_, EndpointOptions(tooLong)), std::invalid_argument);
}

TEST_F(NamedPipeTest, TempEndPointsAreFreshPlainNames) {
  const auto a = NamedPipe::tempEndPoint();
  const auto b = NamedPipe::tempEndPoint(TransportType::Vorant);
  EXPECT_NE(a.address(), b.address());
  EXPECT_EQ(a.address().find('/'), std::string::npos);
  EXPECT_EQ(a.netProtocol(), foundation::vorant::common::NetProtocol::NamedPipe);
  EXPECT_EQ(a.applicationProtocol(), TransportType::Layered);
  EXPECT_EQ(b.applicationProtocol(), TransportType::Vorant);
  EXPECT_EQ(a.endpointType(), 1u);
  // Only a name is produced. The socket file appears when a server is created for it.
  EXPECT_FALSE(exists(NamedPipe::socketPath(a)));
}

TEST_F(NamedPipeTest, AnonymousPairCarriesBytesBothWays) {
  const auto [first, second] = NamedPipe::createAnonymousNamedPipe();
  for (const auto handle : {first, second}) {
    const int fd = toFileDescriptor(handle);
    ASSERT_GE(fd, 0);
    // Without close-on-exec, a program started by this process would inherit the descriptor and
    // could hold the connection open after both media are gone.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Each medium takes over its descriptor, so the test does not close the raw handles itself.
  auto parent = NamedPipe::create(pool_, first);
  auto child = NamedPipe::create(pool_, second);
  EXPECT_TRUE(parent->writeByte(3, 20s));
  EXPECT_EQ(child->readByte(20s), std::optional<std::uint8_t>(3));
  // Zero is a valid byte and must arrive as an optional holding 0, distinct from the empty
  // optional that means no byte.
  EXPECT_TRUE(child->writeByte(0, 20s));
  EXPECT_EQ(parent->readByte(20s), std::optional<std::uint8_t>(0));
  parent.reset();  // closes its end
  // The peer's close ends the read with an empty optional.
  EXPECT_FALSE(child->readByte(20s).has_value());
}

// A handle travels as text the way a parent passes it to a child, and becomes a medium again.
TEST_F(NamedPipeTest, HandleSurvivesItsTextForm) {
  const auto [first, second] = NamedPipe::createAnonymousNamedPipe();
  std::ostringstream text;
  // Cast to a pointer, the handle prints as its numeric value, which the extraction into void*
  // reads back. The value is never dereferenced. The colon ends the first number, as it is no hex
  // digit.
  text << static_cast<const void*>(first) << ':' << static_cast<const void*>(second);
  std::istringstream in(text.str());
  void* a = nullptr;
  void* b = nullptr;
  char colon = 0;
  in >> a >> colon >> b;
  // One check covers all three extractions, because a failed one leaves the stream in a failed
  // state.
  ASSERT_TRUE(in) << text.str();
  EXPECT_EQ(colon, ':');
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  auto one = NamedPipe::create(pool_, a);
  auto two = NamedPipe::create(pool_, b);
  EXPECT_TRUE(one->writeByte(7, 20s));
  EXPECT_EQ(two->readByte(20s), std::optional<std::uint8_t>(7));
}

TEST_F(NamedPipeTest, HandlesThatAreNoLocalStreamSocketsAreRefused) {
  // Four ways to be wrong follow: no descriptor at all, a pipe that is no socket, a stream socket
  // of another family, and a local socket that is not a stream.
  EXPECT_THROW(NamedPipe::create(pool_, toNativeHandle(-1)), std::invalid_argument);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_THROW(NamedPipe::create(pool_, toNativeHandle(fds[0])), std::invalid_argument);
  // The caller still owns a refused descriptor.
  EXPECT_EQ(::close(fds[0]), 0);
  EXPECT_EQ(::close(fds[1]), 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_THROW(NamedPipe::create(pool_, toNativeHandle(tcp)), std::invalid_argument);
  const int datagram = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  EXPECT_THROW(NamedPipe::create(pool_, toNativeHandle(datagram)), std::invalid_argument);
  // A result of 0 shows that the refusal left the descriptor open; had create closed it, close
  // would return -1.
  EXPECT_EQ(::close(tcp), 0);
  EXPECT_EQ(::close(datagram), 0);
  NamedPipe::closeHandle(toNativeHandle(-1));  // nothing to close: no effect
}

// GetParam() selects how startConnect connects, so every TEST_P below runs once for each form
// listed here.
class NamedPipeConnectTest : public NamedPipeTest, public ::testing::WithParamInterface<ConnectForm> {};

INSTANTIATE_TEST_SUITE_P(Forms, NamedPipeConnectTest,
                         ::testing::Values(ConnectForm::onThePool, ConnectForm::onTheCallingThread));

// A listener whose queue is full answers "try again" to a connect; the medium keeps trying until
// its deadline (then false) or until the queue has room again (then true).
TEST_P(NamedPipeConnectTest, FullListenQueueIsRetriedUntilTheDeadline) {
  const std::string path = dir_ + "/full.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);  // room for one waiting connection

  const auto endPoint = EndPoint::pipe(path);
  const auto first = media_test::expectFullQueueEndsAtTheDeadline<NamedPipe>(pool_, endPoint, GetParam());

  auto third = NamedPipe::create(pool_);
  // startConnect has to return before the connect finishes in both forms, because the accept that
  // lets it through comes later on this very thread.
  auto thirdConnected = startConnect(third, EndpointOptions(endPoint), GetParam());
  std::this_thread::sleep_for(30ms);  // let it meet the full queue at least once
  const int accepted = ::accept(listener, nullptr, nullptr);  // makes room
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(valueOf(thirdConnected));
  EXPECT_TRUE(third->writeByte(9, 20s));
  // The first accept took the connection that was already waiting, so this one yields the third
  // client's. The byte 9 received from it confirms the match.
  const int thirdAccepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(thirdAccepted, 0);
  unsigned char byte = 0;
  EXPECT_EQ(::recv(thirdAccepted, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 9);
  ::close(thirdAccepted);
  ::close(accepted);
  ::close(listener);
}

// Nobody listens: no socket file, or a stale one. Both forms answer false and leave the medium
// closed; a live server answers, and its medium works.
TEST_P(NamedPipeConnectTest, AbsentOrStaleListenersAreRefusedAndLiveOnesReached) {
  auto absent = NamedPipe::create(pool_);
  auto absentConnected = startConnect(absent, EndpointOptions(EndPoint::pipe(dir_ + "/nobody")), GetParam());
  EXPECT_FALSE(valueOf(absentConnected));
  EXPECT_FALSE(absent->isOpen());

  const std::string stalePath = dir_ + "/stale-client";
  makeStaleSocketFile(stalePath);
  auto stale = NamedPipe::create(pool_);
  auto staleConnected = startConnect(stale, EndpointOptions(EndPoint::pipe(stalePath)), GetParam());
  EXPECT_FALSE(valueOf(staleConnected));
  EXPECT_FALSE(stale->isOpen());

  const EndPoint endPoint = EndPoint::pipe(dir_ + "/live");
  auto server = startServer(endPoint);
  auto client = NamedPipe::create(pool_);
  auto connected = startConnect(client, EndpointOptions(endPoint), GetParam());
  ASSERT_TRUE(valueOf(connected));
  EXPECT_EQ(client->readByte(20s), std::optional<std::uint8_t>(42));
  const int fd = client->socket().native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Connecting on the calling thread rejects a bad name with the same exception as
  // connectToServer, not with false.
  EXPECT_THROW(NamedPipe::create(pool_)->connectNow(EndpointOptions(EndPoint::pipe("a/b"))), std::invalid_argument);
  server->stop();
}

}  // namespace

// The one-byte read's three ends: a byte, the peer's close, no byte in time.
TEST_F(NamedPipeTest, TheEndsOfAOneByteRead) {
  const EndPoint endPoint = EndPoint::pipe(dir_ + "/one-byte");
  auto server = startServer(endPoint);
  auto client = NamedPipe::create(pool_);
  auto connected = client->connectToServer(EndpointOptions(endPoint));
  ASSERT_TRUE(valueOf(connected));
  const auto answer = client->receiveByte(20s);
  EXPECT_EQ(answer.status, NamedPipe::ByteOutcome::Status::received);
  EXPECT_EQ(answer.byte, 42);
  // The server's handler dropped its medium after writing 42, so the second read meets the close
  // long before its 20 seconds are up.
  EXPECT_EQ(client->receiveByte(20s).status, NamedPipe::ByteOutcome::Status::closed);
  server->stop();

  const auto ends = NamedPipe::createAnonymousNamedPipe();
  auto mine = NamedPipe::create(pool_, ends.first);
  // The other end is open but silent, so only the time limit can end this read. The medium stays
  // usable: the next read still notices the close.
  EXPECT_EQ(mine->receiveByte(50ms).status, NamedPipe::ByteOutcome::Status::timedOut);
  // This end was never wrapped in a medium, so the test owns it and must close it.
  NamedPipe::closeHandle(ends.second);
  EXPECT_EQ(mine->receiveByte(20s).status, NamedPipe::ByteOutcome::Status::closed);
}

// milliseconds::max() is how a caller says "no limit"; it must not overflow into a limit passed.
TEST_F(NamedPipeTest, LongestTimeLimitsMeanNoLimit) {
  // Turning the limit into nanoseconds multiplies it by 1,000,000, which a 64-bit count cannot
  // hold; a wrapped deadline would lie in the past and fail at once. The connect and the read are
  // both given the value.
  constexpr auto noLimit = std::chrono::milliseconds::max();
  const EndPoint endPoint = EndPoint::pipe(dir_ + "/no-limit");
  auto server = startServer(endPoint);
  auto client = NamedPipe::create(pool_);
  auto connected = client->connectToServer(EndpointOptions(endPoint).setConnectTimeout(noLimit));
  ASSERT_TRUE(valueOf(connected));
  EXPECT_EQ(client->readByte(noLimit), std::optional<std::uint8_t>(42));
  server->stop();
}
