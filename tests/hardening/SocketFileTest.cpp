// The local socket files of named-pipe servers: never visible to anybody with wider permissions
// than 0600 (even for a moment, and whatever the process's umask), and a path that holds
// something else than a socket is refused and left as it was.
#include "platform/carrier/media/NamedPipe.hpp"

#include "platform/carrier/common/EndpointOptions.hpp"
#include "tests/hardening/HardeningSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace hardening {
namespace {

namespace media = foundation::vorant::carrier::media;
namespace common = foundation::vorant::common;

class SocketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::create(2);
    // mkdtemp writes the final name over the six X's, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/lt-hardening-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override {
    // The pool is stopped before the directory is removed, so its threads no longer work on files
    // in it.
    pool_->stop();
    std::system(("rm -rf " + directory_).c_str());
  }

  std::shared_ptr<Pool> pool_;
  std::string directory_;
};

struct UmaskCase {
  const char* name;
  mode_t umask;
};

class SocketFileModeTest : public SocketFileTest, public ::testing::WithParamInterface<UmaskCase> {};

// A watcher looks at the path as fast as it can while servers come and go on it.
TEST_P(SocketFileModeTest, TheSocketFileIsNeverSeenWithWiderPermissionsThan0600) {
  // The umask belongs to the whole process, so it also applies to files made on the pool's
  // threads.
  const mode_t previous = ::umask(GetParam().umask);
  const std::string path = directory_ + "/server.sock";
  std::atomic<bool> watching{true};
  std::atomic<unsigned> widest{0};
  std::atomic<unsigned long> sightings{0};
  std::thread watcher([&] {
    while (watching) {
      struct stat st {};
      // Between two servers the path may not exist; a failed lstat is therefore normal and just
      // skipped.
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ++sightings;
        // The bits beyond 0600 are gathered with OR, so a single wide sighting stays on record:
        // 0755 adds 0155, while 0600 adds nothing.
        widest |= static_cast<unsigned>(st.st_mode & 07777 & ~0600u);
      }
    }
  });
  const auto endPoint = common::EndPoint::pipe(path);
  // The moment between the creation of a socket file and its final mode would be very short, so
  // many servers are needed to give the watcher a chance to see it. Each one has stopped before
  // the next takes the same path.
  for (int i = 0; i < 300; ++i) {
    auto server = media::NamedPipe::Server::create(pool_, common::EndpointOptions(endPoint));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(settleWithin(server->stop()));
  }
  watching = false;
  watcher.join();
  ::umask(previous);
  std::cout << "[ figures ] umask " << std::oct << GetParam().umask << std::dec << ": socket file seen "
            << sightings.load() << " times over 300 servers\n";
  // Without a sighting the check of the bits below would pass and prove nothing.
  EXPECT_GT(sightings.load(), 0u);
  EXPECT_EQ(widest.load(), 0u) << "bits beyond 0600 seen: " << std::oct << widest.load();
}

// On Linux a newly bound socket file gets 0777 less the umask: 0777, 0755 and 0700 for these
// cases. None of them gives 0600 by itself.
INSTANTIATE_TEST_SUITE_P(Umasks, SocketFileModeTest,
                         ::testing::Values(UmaskCase{"none", 0}, UmaskCase{"usual", 022}, UmaskCase{"private", 077}),
                         [](const ::testing::TestParamInfo<UmaskCase>& info) { return std::string(info.param.name); });

struct OccupantCase {
  const char* name;
  // Puts the occupant at the path before the server is tried on it.
  std::function<void(const std::string& path)> make;
};

class OccupiedPathTest : public SocketFileTest, public ::testing::WithParamInterface<OccupantCase> {};

TEST_P(OccupiedPathTest, APathHoldingSomethingElseIsRefusedAndLeftAsItWas) {
  const std::string path = directory_ + "/occupied";
  GetParam().make(path);
  struct stat before {};
  // lstat looks at a symbolic link itself; stat would follow it and describe the target instead.
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  EXPECT_THROW(media::NamedPipe::Server::create(pool_, common::EndpointOptions(common::EndPoint::pipe(path))),
               std::runtime_error);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // A changed inode would show that the occupant was replaced. The size shows a file that was
  // emptied: the regular file must still have its 17 bytes.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, OccupiedPathTest,
    ::testing::Values(OccupantCase{"regularFile",
                                   [](const std::string& path) { std::ofstream(path) << "precious contents"; }},
                      OccupantCase{"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }},
                      OccupantCase{"symbolicLink",
                                   [](const std::string& path) {
                                     // The link gets an existing target, so it is not a dangling
                                     // one. The temporary stream closes at the end of the
                                     // statement, before the link is made.
                                     std::ofstream(path + ".target") << "target";
                                     EXPECT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
                                   }},
                      OccupantCase{"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }}),
    [](const ::testing::TestParamInfo<OccupantCase>& info) { return std::string(info.param.name); });

TEST_F(SocketFileTest, APrivatePipeNameLivesInADirectoryOnlyItsUserMayEnter) {
  // With no umask to narrow them, the modes checked below must come from the code that makes the
  // directory and the socket. Both calls are made before the old value returns.
  const mode_t previous = ::umask(0);
  const auto endPoint = media::NamedPipe::tempEndPoint(common::TransportType::Layered);
  auto server = media::NamedPipe::Server::create(pool_, common::EndpointOptions(endPoint));
  ::umask(previous);
  const std::string path = media::NamedPipe::socketPath(endPoint, false);
  // Cuts the path at its last slash, so /a/b/c gives /a/b.
  const std::string directory = path.substr(0, path.rfind('/'));
  struct stat st {};
  ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // No bit for group or others may be set: 0700 gives 0, whereas 0750 would give 050.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(settleWithin(server->stop()));
}

}  // namespace
}  // namespace hardening
