#include "platform/log/Logger.hpp"

#include "platform/log/LogConfig.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
