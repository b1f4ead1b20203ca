#include "platform/log/Logger.hpp"

#include "platform/log/LogConfig.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace foundation::log;

class LoggerSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { LogConfig::reset(); }
  void TearDown() override { LogConfig::reset(); }
};

TEST_F(LoggerSinkTest, DefaultSinkWritesOneLinePerRecordToStandardError) {
  Logger logger("foundation::msg_svc::X");
  LogConfig::setDefaultMask(level::error | level::scope);
  LogConfig::setSink([](unsigned, std::string_view, std::string_view) {});
  LogConfig::setSink({});  // an empty sink restores the default one
  ::testing::internal::CaptureStderr();
  logger.log(level::error, "connect: ", 3);
  logger.write(level::scope, "scope");
  logger.write(level::trace, "filtered");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[error] foundation::msg_svc::X: connect: 3\n[scope] foundation::msg_svc::X: scope\n");
  EXPECT_STREQ(level::name(level::debug), "debug");
  EXPECT_STREQ(level::name(3), "level");
}

TEST_F(LoggerSinkTest, LoggersFollowConfigurationChangedWhileOtherThreadsLog) {
  std::atomic<unsigned long long> delivered{0};
  LogConfig::setSink([&](unsigned, std::string_view, std::string_view) { delivered.fetch_add(1); });
  const Logger shared("a::Shared");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&shared, &stop] {
      const Logger own(shared);  // copies follow the configuration on their own
      while (!stop.load()) {
        shared.log(level::trace, "t");
        own.log(level::error, "e");
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    LogConfig::setChannelMask("a::Shared", round % 2 ? level::all : level::none);
  }
  LogConfig::setChannelMask("a::Shared", level::error);
  stop.store(true);
  for (auto& t : writers) t.join();

  // After the last change every logger, however its cache raced, uses the last mask.
  EXPECT_TRUE(shared.isEnabled(level::error));
  EXPECT_FALSE(shared.isEnabled(level::trace));
  const auto before = delivered.load();
  shared.log(level::trace, "filtered");
  shared.log(level::error, "passes");
  EXPECT_EQ(delivered.load(), before + 1);
}

// A thread that outlives main (a detached thread that finishes a connection's teardown, say) may
// still log while the process exits and its statics are destroyed: the log's settings, its sink
// and channel masks among them, stay whole under it.
std::atomic<bool> exitTestLogging{false};

TEST(LoggerExitTest, AThreadThatLogsWhileTheProcessExitsDoesNotCrashIt) {
  EXPECT_EXIT(
      {
        LogConfig::setSink([](unsigned, std::string_view, std::string_view) {});
        LogConfig::setChannelMask("late::Channel", level::all);
        std::thread([] {
          for (unsigned long long i = 0;; ++i) {
            const Logger logger("late::Channel");  // a fresh one asks for its mask every time
            logger.log(level::error, "still logging ", i);
            exitTestLogging.store(true);
          }
        }).detach();
        while (!exitTestLogging.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
