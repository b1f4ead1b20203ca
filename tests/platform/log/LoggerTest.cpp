/*
 * Checks how log masks decide which records reach the sink, and what text the loggers, ScopeTrace
 * and TraceLogger produce. The fixture resets the process-wide LogConfig around each test and
 * installs a sink that stores the records, which the tests then compare by count and order.
 */
#include "platform/log/Logger.hpp"

#include "platform/log/LogConfig.hpp"
#include "platform/log/ScopeTrace.hpp"
#include "platform/log/TraceLogger.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace foundation::log;

struct Record {
  unsigned level;
  std::string channel;
  std::string text;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogConfig::reset();
    // The sink captures this, so it must not be called once the fixture is gone.
    LogConfig::setSink([this](unsigned l, std::string_view c, std::string_view t) {
      std::lock_guard lock(mutex_);
      // The channel and text arrive as views and are copied, since the records are read after the
      // call has returned.
      records_.push_back({l, std::string(c), std::string(t)});
    });
  }
  void TearDown() override { LogConfig::reset(); }

  std::mutex mutex_;
  std::vector<Record> records_;
};

TEST_F(LoggerTest, NothingPassesByDefault) {
  Logger logger("a::B");
  EXPECT_FALSE(logger.isEnabled(level::error));
  logger.log(level::error, "x");
  EXPECT_TRUE(records_.empty());
}

TEST_F(LoggerTest, ChannelMaskOverridesDefaultAndChangesReachExistingLoggers) {
  Logger a("a::A");
  Logger b("a::B");
  // Both loggers exist before the masks are set, so the records below prove that a change reaches
  // them.
  EXPECT_FALSE(a.isEnabled(level::trace));
  LogConfig::setDefaultMask(level::error);
  LogConfig::setChannelMask("a::A", level::trace | level::scope);
  a.log(level::trace, "sID = ", 1001u, " messageID = ", 7ull);
  a.log(level::error, "not in A's mask");
  b.log(level::error, "b error");
  b.log(level::trace, "not in the default mask");
  {
    // The exit record is written when the scope ends, so the inner block must close before the
    // records are counted.
    ScopeTrace scope(a, "connect");
  }
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_EQ(records_[0].text, "sID = 1001 messageID = 7");
  EXPECT_EQ(records_[0].channel, "a::A");
  EXPECT_EQ(records_[1].text, "b error");
  EXPECT_EQ(records_[2].text, "connect entry");
  EXPECT_EQ(records_[3].text, "connect exit");
  EXPECT_EQ(records_[3].level, level::scope);
}

TEST_F(LoggerTest, TraceLoggerRecordsOnlyWhenEnabled) {
  LogConfig::setDefaultMask(level::all);
  TraceLogger trace("serializer");
  TraceableObject object;
  object.setLogID("id-1");
  // The mask lets everything through here; only the trace logger's own switch holds the record
  // back.
  trace.log(object, 0);
  EXPECT_TRUE(records_.empty());
  trace.setEnabled(true);
  trace.log(object, 8, "ex/queue", "ActorMessageQueue");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].text, "serializer event=8 logID=id-1 ex/queue ActorMessageQueue");
}

}  // namespace
